// Within platform/shm: the guard of mappings whose object another process may shrink (see
// shrink_guard_posix.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::shm::guard {

// Watches a mapping of `length` bytes at `start` of the object open as `fd`, `object` bytes
// long; the slot, or -1 when every slot is taken (the mapping is then unguarded).
int Guard(void* start, std::size_t length, int fd, std::size_t object);
// Stops watching; a bus-fault handler still repairing the mapping finishes first.
void Unguard(int slot);

std::uint32_t Repairs(int slot);
// Whether the mapping had to take private zero pages (the object could not be grown back).
bool Detached(int slot);
// Grows the object back when it is smaller than its size (a repair); true when it did.
bool RepairIfShrunk(int slot);

// Makes the object `object` bytes again and backs [back_from, back_to) with memory, never
// making it smaller (another holder may have grown it back, or larger, meanwhile). *grew tells
// whether it was smaller. 0, or the errno that stopped it (ENOSPC when /dev/shm is full).
int GrowBack(int fd, std::size_t object, std::size_t back_from, std::size_t back_to, bool* grew);

}  // namespace platform::shm::guard
