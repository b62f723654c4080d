// Storage areas for long messages: per chunk size S one Global mapping "__CHUNK_INFO__<S>"
// holding a free list and 32 chunks of S bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace ipc {

inline constexpr std::int32_t kChunksPerArea = 32;
inline constexpr std::size_t kAreaHeaderBytes = 40;
inline constexpr std::size_t kChunkHeaderBytes = 8;

struct storage_area {
  std::uint8_t next[kChunksPerArea];
  std::uint8_t head;
  std::uint8_t ready;
  std::uint8_t reserved[2];
  std::uint32_t lock;
};
static_assert(sizeof(storage_area) == kAreaHeaderBytes);

// Chunk size of a message of `length` bytes: length + 8 rounded up to a multiple of 1024.
std::size_t chunk_size_for(std::size_t length);

// Takes a free chunk for a message of `length` bytes and marks it as held by the receivers
// `receivers`. (-1, nullptr) when none is free or the area cannot be opened.
std::pair<std::int32_t, void*> acquire_storage(std::size_t length, std::uint32_t receivers);

// Copies a stored message of `size` bytes out of chunk `id` for the receiver `own_bit`; false
// for an id or a size out of range (with a line), an area that cannot be opened, or a chunk
// that no longer waits for this receiver.
bool read_storage(std::int32_t id, std::size_t size, std::uint32_t own_bit, void* out);

// The receiver `own_bit` is done with the chunk; the last one returns it to the free list.
// `receivers_now` drops receivers that have left meanwhile.
void recycle_storage(std::int32_t id, std::size_t size, std::uint32_t receivers_now, std::uint32_t own_bit);

// Returns a chunk to its free list at once (a message that could not be written).
void release_storage(std::int32_t id, std::size_t size);

// A forced write overwrote a stored message that the receivers `laggards` had not read; they
// are gone, so they no longer hold the chunk.
void clear_message(std::int32_t id, std::int32_t remain, std::uint32_t laggards);

// Closes the storage areas this process holds (at shutdown).
void release_process_storage();

}  // namespace ipc
