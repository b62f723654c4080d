// One party of the rows where several threads or processes touch an object that is truncated
// again and again (the test and shm_holder's "touch" share it).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/shm/shared_memory.h"
#include "tests/support/shm_faults.h"

// The object that is truncated: three pages, the parties write on the last one.
inline constexpr std::size_t kTouchedBytes = 3 * 4096;
inline constexpr std::size_t kTouchedPage = 2 * 4096;

// A second object, never truncated, through which the test steers the parties.
struct TouchStatus {
  std::atomic<std::uint32_t> stop;
  std::atomic<std::uint32_t> ready[2];
  std::atomic<std::uint32_t> repairs[2];  // of the party's mapping, as it last saw them
};

// What a party ends with.
enum TouchResult : int {
  kTouchOk = 0,
  kTouchWentPrivate = 10,  // its mapping left the object
  kTouchNoAck = 11,        // the other party's bytes never came through the object
  kTouchNotStopped = 12,
};

inline unsigned char AckOf(int id) { return static_cast<unsigned char>(0xA0 + id); }

// Party `id` (0 or 1): touches the last page until told to stop, then tells whether its mapping
// is still the object and writes its ack there, which the other party must see.
inline int Touch(platform::shm::SharedMemory& object, TouchStatus* status, int id) {
  auto* page = static_cast<unsigned char*>(object.data()) + kTouchedPage;
  auto byte = [page](std::size_t at) { return std::atomic_ref<unsigned char>(page[at]); };
  status->ready[id].store(1);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (unsigned char n = 0; status->stop.load() == 0; ++n) {
    if (std::chrono::steady_clock::now() > end) return kTouchNotStopped;
    byte(8 * id).store(n, std::memory_order_relaxed);
    (void)byte(8 * id).load(std::memory_order_relaxed);
    status->repairs[id].store(object.repairs());
  }
  if (!test_support::MapsSharedObject(object.native_name())) return kTouchWentPrivate;
  byte(64 + id).store(AckOf(id), std::memory_order_release);
  const int other = 1 - id;
  const auto ack_end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (byte(64 + other).load(std::memory_order_acquire) != AckOf(other)) {
    if (std::chrono::steady_clock::now() > ack_end) return kTouchNoAck;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return kTouchOk;
}
