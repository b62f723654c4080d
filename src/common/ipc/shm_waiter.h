// Cross-process mutex, semaphore, condition and waiter of the channel library.
//
// A waiter's four objects (its mutex, and its condition's lock, waiter count and semaphore) are
// packed into one shared object "_waiter_<W>" in the channel's namespace, so a channel costs a
// handful of descriptors instead of a dozen.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>

#include "platform/shm/sync.h"
#include "src/common/ipc/shm_handle.h"

namespace ipc {

// The shared object "_waiter_<W>" of a waiter.
struct waiter_block {
  std::uint32_t init;
  std::uint32_t reserved;
  alignas(8) unsigned char waiter_lock[platform::shm::kMutexBytes];
  alignas(8) unsigned char cond_lock[platform::shm::kMutexBytes];
  std::int32_t count;  // threads waiting on the condition
  std::uint32_t reserved2;
  alignas(8) unsigned char sem[platform::shm::kSemaphoreBytes];
};

// A broadcast wakes at most this many waiting threads: the count of waiting threads lives in
// shared memory, and a forged one must not make a wake post without end.
inline constexpr std::int32_t kMaxWakes = 64;

// A robust process-shared mutex. A mutex abandoned by a dead owner is taken over with one
// line on standard output; one that a live process holds is waited for up to the
// shared_mutex_ms bound (a line the first time it is not had in time).
class shm_mutex {
 public:
  shm_mutex() = default;
  ~shm_mutex() { close(); }
  shm_mutex(const shm_mutex&) = delete;
  shm_mutex& operator=(const shm_mutex&) = delete;

  // A mutex of its own: `name` may begin with "Global\" or "Local\" (default Local).
  bool open(const std::string& name);
  // A mutex living in storage that somebody else maps and initialises.
  void attach(void* storage) { close(); mutex_ = storage; }
  bool lock();
  bool unlock();
  void close();
  bool valid() const { return mutex_ != nullptr; }

 private:
  shm::handle own_;
  void* mutex_ = nullptr;
  std::atomic<bool> told_held_{false};
};

// A process-shared counting semaphore (initial count 0).
class shm_semaphore {
 public:
  shm_semaphore() = default;
  ~shm_semaphore() { close(); }
  shm_semaphore(const shm_semaphore&) = delete;
  shm_semaphore& operator=(const shm_semaphore&) = delete;

  bool open(const std::string& name);
  void attach(void* storage) { close(); sem_ = storage; }
  bool post(unsigned count);
  // true when woken, false on time-out (ms < 0: no time-out).
  bool wait(int ms);
  void close();
  bool valid() const { return sem_ != nullptr; }

 private:
  shm::handle own_;
  void* sem_ = nullptr;
};

// Condition over a semaphore, a lock and a shared count of waiting threads. Only a broadcast
// exists. A true wait means "woken", never "the awaited state holds": callers test their
// predicate again.
class condition {
 public:
  void attach(void* lock_storage, std::int32_t* count, void* sem_storage);
  void close();
  bool valid() const { return lock_.valid() && sem_.valid() && count_ != nullptr; }
  // `outer` is held by the caller when `held`; it is released while waiting and taken again,
  // `held` telling whether that worked.
  bool wait(shm_mutex& outer, bool& held, int ms);
  bool broadcast();
  std::int32_t count() const;

 private:
  shm_mutex lock_;
  shm_semaphore sem_;
  std::int32_t* count_ = nullptr;
};

class waiter {
 public:
  explicit waiter(bool global = true) : global_(global) {}
  ~waiter() { close(); }
  waiter(const waiter&) = delete;
  waiter& operator=(const waiter&) = delete;

  void set_global(bool global) { global_ = global; }
  bool open(const std::string& name);
  void close();
  bool valid() const;

  // Waits while pred() holds, at most `ms` from the call (ms < 0: no time-out); false when
  // that time ran out, true when pred() turned false or stop_waiting was called. A wake, from
  // a broadcast or from anybody who posts the semaphore, only tests pred() again: it never
  // starts the time anew. A waiter that could not be opened, or whose block had to take
  // private pages, is opened again at most every reopen_pause_ms; until then pred() is polled
  // with short sleeps (or waited for on the private block, which only this process wakes).
  bool wait_while(const std::function<bool()>& pred, int ms);
  bool broadcast();
  void stop_waiting();
  bool quitting() const { return quit_.load(std::memory_order_acquire); }

 private:
  bool attach_block();
  // Points the mutex and the condition into the block (setting it up when it is new).
  bool attach_objects();
  bool reopen();
  // Opens the block again when it had to take private pages (its object could not be grown
  // back), at most every reopen_pause_ms. Only the waiting thread calls it: a wait in progress
  // uses the objects it replaces.
  bool reattach_if_detached();

  bool global_;
  std::atomic<bool> quit_{false};
  std::string name_;
  std::int64_t last_open_ms_ = -1;
  // Guards the objects below against a reopen by the waiting thread while another thread
  // broadcasts; never held while waiting.
  mutable std::shared_mutex objects_mutex_;
  shm::handle block_;
  shm_mutex mutex_;
  condition cond_;
};

}  // namespace ipc
