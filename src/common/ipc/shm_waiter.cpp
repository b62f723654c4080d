#include "src/common/ipc/shm_waiter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>

#include "platform/shm/sync.h"

namespace ipc {
namespace {

namespace pshm = platform::shm;

// Leading "Global\" / "Local\" of a kernel-object name.
std::string SplitNamespace(const std::string& name, bool& global) {
  global = false;
  if (name.rfind("Global\\", 0) == 0) {
    global = true;
    return name.substr(7);
  }
  if (name.rfind("Local\\", 0) == 0) return name.substr(6);
  return name;
}

// A waiter that cannot be opened polls its predicate this often.
constexpr int kPollMs = 10;

struct single_object {
  std::uint32_t init;
  std::uint32_t reserved;
  alignas(8) unsigned char object[pshm::kMutexBytes];
};

}  // namespace

bool shm_mutex::open(const std::string& name) {
  close();
  bool global = false;
  std::string bare = SplitNamespace(name, global);
  if (!own_.acquire(("_mutex_" + bare).c_str(), sizeof(single_object), global)) {
    shm_log(stderr, "fail CreateMutex[%lu]: %s\n", 0ul, name.c_str());
    return false;
  }
  auto* obj = static_cast<single_object*>(own_.get());
  if (!pshm::InitOnce(&obj->init, [obj] { pshm::MutexInit(obj->object); }, current_wait_bounds().object_init_ms)) {
    shm_log(stderr, "fail CreateMutex[%lu]: %s\n", static_cast<unsigned long>(ETIMEDOUT), name.c_str());
    own_.release();
    return false;
  }
  mutex_ = obj->object;
  return true;
}

bool shm_mutex::lock() {
  if (!mutex_) return false;
  // Free nearly always: the clock is read only when it is not.
  pshm::LockResult result = pshm::MutexTryLock(mutex_);
  if (result == pshm::LockResult::kLocked) {
    if (told_held_.load(std::memory_order_relaxed)) told_held_.store(false, std::memory_order_relaxed);
    return true;
  }
  const int bound = current_wait_bounds().shared_mutex_ms;
  const std::int64_t deadline = steady_ms() + bound;
  for (;;) {
    if (result == pshm::LockResult::kTimeout) {
      const std::int64_t left = deadline - steady_ms();
      result = pshm::MutexLock(mutex_, static_cast<int>(left > 0 ? left : 0));
    }
    switch (result) {
      case pshm::LockResult::kLocked:
        told_held_.store(false, std::memory_order_relaxed);
        return true;
      case pshm::LockResult::kAbandoned:
        shm_log(stdout, "fail WaitForSingleObject[%lu]: WAIT_ABANDONED, try again.\n", 0ul);
        if (!pshm::MutexUnlock(mutex_)) {
          shm_log(stderr, "fail ReleaseMutex[%lu]\n", static_cast<unsigned long>(pshm::LastError()));
          return false;
        }
        result = pshm::LockResult::kTimeout;  // wait again
        continue;
      case pshm::LockResult::kTimeout:
        // Held by a live process past the bound: the caller goes on without it.
        if (!told_held_.exchange(true, std::memory_order_relaxed)) {
          shm_log(stderr, "fail WaitForSingleObject[%lu]: WAIT_TIMEOUT, mutex held past %d ms\n",
                  static_cast<unsigned long>(pshm::LastError()), bound);
        }
        return false;
      case pshm::LockResult::kFailed:
        shm_log(stderr, "fail WaitForSingleObject[%lu]: 0x%08X\n",
                static_cast<unsigned long>(pshm::LastError()), 0xFFFFFFFFu);
        return false;
    }
  }
}

bool shm_mutex::unlock() {
  if (!mutex_) return false;
  if (!pshm::MutexUnlock(mutex_)) {
    shm_log(stderr, "fail ReleaseMutex[%lu]\n", static_cast<unsigned long>(pshm::LastError()));
    return false;
  }
  return true;
}

void shm_mutex::close() {
  mutex_ = nullptr;
  own_.release();
}

bool shm_semaphore::open(const std::string& name) {
  close();
  bool global = false;
  std::string bare = SplitNamespace(name, global);
  if (!own_.acquire(("_sem_" + bare).c_str(), sizeof(single_object), global)) {
    shm_log(stderr, "fail CreateSemaphore[%lu]: %s\n", 0ul, name.c_str());
    return false;
  }
  auto* obj = static_cast<single_object*>(own_.get());
  if (!pshm::InitOnce(&obj->init, [obj] { pshm::SemaphoreInit(obj->object, 0); },
                      current_wait_bounds().object_init_ms)) {
    own_.release();
    return false;
  }
  sem_ = obj->object;
  return true;
}

bool shm_semaphore::post(unsigned count) {
  if (!sem_) return false;
  if (!pshm::SemaphorePost(sem_, count)) {
    shm_log(stderr, "fail ReleaseSemaphore[%lu]\n", static_cast<unsigned long>(pshm::LastError()));
    return false;
  }
  return true;
}

bool shm_semaphore::wait(int ms) { return sem_ && pshm::SemaphoreWait(sem_, ms); }

void shm_semaphore::close() {
  sem_ = nullptr;
  own_.release();
}

void condition::attach(void* lock_storage, std::int32_t* count, void* sem_storage) {
  lock_.attach(lock_storage);
  sem_.attach(sem_storage);
  count_ = count;
}

void condition::close() {
  lock_.close();
  sem_.close();
  count_ = nullptr;
}

std::int32_t condition::count() const {
  return count_ ? std::atomic_ref<std::int32_t>(*count_).load() : 0;
}

bool condition::wait(shm_mutex& outer, bool& held, int ms) {
  if (!valid()) return false;
  std::atomic_ref<std::int32_t> count(*count_);
  // Not counted when the lock stays held: no broadcast posts for this wait, which then lasts
  // its time-out.
  bool counted = false;
  if (lock_.lock()) {
    fault(fault_point::condition_locked);
    const std::int32_t c = count.load(std::memory_order_relaxed);
    count.store(c < 0 ? 1 : std::min(c, kMaxWakes - 1) + 1, std::memory_order_relaxed);
    counted = true;
    lock_.unlock();
  }
  // Release the outer mutex, then wait: the count rose before, and the semaphore keeps a post
  // made in between, so no wake-up is lost.
  if (held) outer.unlock();
  bool woken = sem_.wait(ms);
  held = outer.lock();
  if (!woken && counted && lock_.lock()) {
    const std::int32_t c = count.load(std::memory_order_relaxed);
    count.store(c > 0 ? c - 1 : -1, std::memory_order_relaxed);
    lock_.unlock();
  }
  return woken;
}

bool condition::broadcast() {
  if (!valid()) return false;
  std::atomic_ref<std::int32_t> count(*count_);
  if (!lock_.lock()) return false;
  bool posted = false;
  std::int32_t c = count.load(std::memory_order_relaxed);
  if (c >= 1) {
    // One post per waiting thread, however high the shared count says.
    posted = sem_.post(static_cast<unsigned>(std::min(c, kMaxWakes)));
    count.store(0, std::memory_order_relaxed);
  }
  return lock_.unlock() && posted;
}

bool waiter::open(const std::string& name) {
  close();
  quit_.store(false);
  if (name.empty()) return false;
  std::unique_lock<std::shared_mutex> lock(objects_mutex_);
  name_ = name;
  return attach_block();
}

bool waiter::attach_block() {
  last_open_ms_ = steady_ms();
  if (!block_.acquire(("_waiter_" + name_).c_str(), sizeof(waiter_block), global_)) return false;
  return attach_objects();
}

bool waiter::attach_objects() {
  auto* b = static_cast<waiter_block*>(block_.get());
  bool ok = pshm::InitOnce(&b->init, [b] {
    pshm::MutexInit(b->waiter_lock);
    pshm::MutexInit(b->cond_lock);
    b->count = 0;
    pshm::SemaphoreInit(b->sem, 0);
  }, current_wait_bounds().object_init_ms);
  if (!ok) {
    shm_log(stderr, "fail open waiter %s: still being set up by process %u\n", name_.c_str(),
            std::atomic_ref<std::uint32_t>(b->init).load(std::memory_order_relaxed));
    block_.release();
    return false;
  }
  mutex_.attach(b->waiter_lock);
  cond_.attach(b->cond_lock, &b->count, b->sem);
  return true;
}

bool waiter::reopen() {
  if (name_.empty() || steady_ms() - last_open_ms_ < current_wait_bounds().reopen_pause_ms) return false;
  std::unique_lock<std::shared_mutex> lock(objects_mutex_);
  return attach_block();
}

bool waiter::reattach_if_detached() {
  if (!block_.detached() || steady_ms() - last_open_ms_ < current_wait_bounds().reopen_pause_ms) return false;
  std::unique_lock<std::shared_mutex> lock(objects_mutex_);
  last_open_ms_ = steady_ms();
  if (!block_.reopen()) return false;  // still cannot grow: tried again after the pause
  shm_log(stderr, "waiter %s: its shared memory could not be grown back and was opened again\n", name_.c_str());
  // The object came back zero-filled: set up again unless another holder did it first.
  return attach_objects();
}

void waiter::close() {
  std::unique_lock<std::shared_mutex> lock(objects_mutex_);
  cond_.close();
  mutex_.close();
  block_.release();
  name_.clear();
}

bool waiter::valid() const {
  std::shared_lock<std::shared_mutex> lock(objects_mutex_);
  return block_.valid();
}

bool waiter::wait_while(const std::function<bool()>& pred, int ms) {
  // The end is fixed here: a wake, whoever posted it, only tests pred() again.
  const std::int64_t end = ms < 0 ? INT64_MAX : steady_ms() + ms;
  reattach_if_detached();
  if (!block_.valid() && !reopen()) {
    // No objects to wait on: look again every few milliseconds, never in a spin.
    for (;;) {
      if (quit_.load(std::memory_order_acquire) || !pred()) return true;
      const std::int64_t left = end - steady_ms();
      if (left <= 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::int64_t>(left, kPollMs)));
    }
  }
  // Without the mutex (held past its bound by another process) the wait goes on unguarded: a
  // broadcast may then come between the test and the wait, which costs one time-out.
  bool held = mutex_.lock();
  if (held) fault(fault_point::waiter_locked);
  bool timed_out = false;
  while (!quit_.load(std::memory_order_acquire) && pred()) {
    int left = -1;
    if (end != INT64_MAX) {
      const std::int64_t rest = end - steady_ms();
      if (rest <= 0) {
        timed_out = true;
        break;
      }
      left = static_cast<int>(std::min<std::int64_t>(rest, INT32_MAX));
    }
    if (!cond_.wait(mutex_, held, left)) {
      timed_out = true;
      break;
    }
  }
  if (held) mutex_.unlock();
  return !timed_out;
}

bool waiter::broadcast() {
  std::shared_lock<std::shared_mutex> lock(objects_mutex_);
  if (!block_.valid()) return false;
  if (mutex_.lock()) mutex_.unlock();
  return cond_.broadcast();
}

void waiter::stop_waiting() {
  quit_.store(true, std::memory_order_release);
  broadcast();
}

}  // namespace ipc
