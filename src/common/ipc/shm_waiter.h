// Cross-process mutex, semaphore, condition and waiter of the channel library.
//
// A waiter's four objects (its mutex, and its condition's lock, waiter count and semaphore) are
// packed into one shared object "_waiter_<W>" in the channel's namespace, so a channel costs a
// handful of descriptors instead of a dozen.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "src/common/ipc/shm_handle.h"

namespace ipc {

// A robust process-shared mutex. A mutex abandoned by a dead owner is taken over with one
// line on standard output.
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
  // `outer` is held by the caller; it is released while waiting and held again on return.
  bool wait(shm_mutex& outer, int ms);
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
  bool valid() const { return block_.valid(); }

  // Waits while pred() holds; false when a wait timed out, true when pred() turned false or
  // stop_waiting was called.
  bool wait_while(const std::function<bool()>& pred, int ms);
  bool broadcast();
  void stop_waiting();
  bool quitting() const { return quit_.load(std::memory_order_acquire); }

 private:
  bool global_;
  std::atomic<bool> quit_{false};
  shm::handle block_;
  shm_mutex mutex_;
  condition cond_;
};

}  // namespace ipc
