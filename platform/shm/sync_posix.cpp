/*
 * Implements the shared-memory primitives on POSIX: a mutex is a pthread mutex set up as robust,
 * process-shared and error-checking, and a semaphore is a process-shared sem_t, both placed
 * directly in the caller's storage. Lock calls pass their pthread code to LockOutcome, which turns
 * it into a LockResult. Every failure records its code in a thread-local slot that LastError
 * reads. InitOnce moves a shared word from 0 to the claimer's pid and then to kReady, and uses
 * ProcessAlive to take over from a claimer that died. Timed waits turn a relative time-out into an
 * absolute deadline.
 */
#include "platform/shm/sync.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace platform::shm {
namespace {

// These checks make the reserved byte counts hold the native objects; a larger native type stops
// the build instead of overrunning the next object in the mapping.
static_assert(sizeof(pthread_mutex_t) <= kMutexBytes, "mutex storage too small");
static_assert(sizeof(sem_t) <= kSemaphoreBytes, "semaphore storage too small");
// The word lives in memory shared between processes, so its atomics must be lock-free; an
// in-process lock would not order other processes.
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free);

// State word meaning "initialised". Any other nonzero value is the pid of the process running
// init.
constexpr std::uint32_t kReady = 0xFFFFFFFFu;

// Only failures write this slot, so LastError keeps the last failure even after later calls
// succeed.
thread_local int t_last_error = 0;

pthread_mutex_t* AsMutex(void* p) { return static_cast<pthread_mutex_t*>(p); }
sem_t* AsSem(void* p) { return static_cast<sem_t*>(p); }

// Adds the time-out to the current time on `clock`, with one carry. For example, now at 5.9 s plus
// 250 ms gives a tv_nsec of 1.15e9, which becomes 6.15 s. A single carry is enough because the
// added part is below one second.
timespec Deadline(clockid_t clock, int timeout_ms) {
  timespec ts {};
  ::clock_gettime(clock, &ts);
  ts.tv_sec += timeout_ms / 1000;
  ts.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

}  // namespace

bool InitOnce(std::uint32_t* state, const std::function<void()>& init, int timeout_ms) {
  std::atomic_ref<std::uint32_t> word(*state);
  const std::uint32_t me = CurrentProcessId();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Yields for the first 64 rounds, then sleeps 1 ms per round, so a long init costs little CPU.
  for (int k = 0;; ++k) {
    std::uint32_t cur = word.load(std::memory_order_acquire);
    if (cur == kReady) return true;
    // Take the initialisation when nobody has it, or when its holder died.
    if ((cur == 0 || (cur != me && !ProcessAlive(cur))) &&
        word.compare_exchange_strong(cur, me, std::memory_order_acq_rel)) {
      init();
      // The release store publishes what init wrote to every acquire load of kReady.
      word.store(kReady, std::memory_order_release);
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (k < 64) YieldThread();
    else std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Error-checking is what makes MutexUnlock fail with EPERM for a non-owner. Call it once per
// object, for example from InitOnce, before anyone locks.
bool MutexInit(void* storage) {
  pthread_mutexattr_t attr;
  if (int rc = ::pthread_mutexattr_init(&attr); rc != 0) {
    t_last_error = rc;
    return false;
  }
  ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  int rc = ::pthread_mutex_init(AsMutex(storage), &attr);
  ::pthread_mutexattr_destroy(&attr);
  if (rc != 0) t_last_error = rc;
  return rc == 0;
}

namespace {

// Both EBUSY (try-lock) and ETIMEDOUT (timed lock) map to kTimeout. Either way the code is still
// stored for LastError.
LockResult LockOutcome(void* storage, int rc) {
  if (rc == 0) return LockResult::kLocked;
  // Without pthread_mutex_consistent, unlocking an EOWNERDEAD mutex makes it unrecoverable for
  // every later locker.
  if (rc == EOWNERDEAD) {
    // The owner died: we own it now; make it usable again for everyone.
    ::pthread_mutex_consistent(AsMutex(storage));
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_pre_lock(storage, 0);  // the sanitizer does not count this as a lock
    __tsan_mutex_post_lock(storage, 0, 0);
#endif
    return LockResult::kAbandoned;
  }
  t_last_error = rc;
  return rc == ETIMEDOUT || rc == EBUSY ? LockResult::kTimeout : LockResult::kFailed;
}

}  // namespace

LockResult MutexLock(void* storage, int timeout_ms) {
  int rc;
  if (timeout_ms < 0) {
    rc = ::pthread_mutex_lock(AsMutex(storage));
  } else {
    // pthread_mutex_timedlock measures its absolute time against CLOCK_REALTIME, so a change of
    // wall-clock time moves this deadline.
    timespec ts = Deadline(CLOCK_REALTIME, timeout_ms);
    rc = ::pthread_mutex_timedlock(AsMutex(storage), &ts);
  }
  return LockOutcome(storage, rc);
}

LockResult MutexTryLock(void* storage) { return LockOutcome(storage, ::pthread_mutex_trylock(AsMutex(storage))); }

// pthread functions return their error code instead of setting errno.
bool MutexUnlock(void* storage) {
  int rc = ::pthread_mutex_unlock(AsMutex(storage));
  if (rc != 0) t_last_error = rc;
  return rc == 0;
}

bool SemaphoreInit(void* storage, unsigned initial) {
  // The second argument 1 makes the semaphore shared between processes. An initial value above the
  // system maximum fails.
  if (::sem_init(AsSem(storage), 1, initial) != 0) {
    t_last_error = errno;
    return false;
  }
  return true;
}

bool SemaphorePost(void* storage, unsigned count) {
  // Posts one unit at a time. A failure part-way leaves the units already posted in place, and a
  // count of 0 returns true.
  for (unsigned i = 0; i < count; ++i) {
    if (::sem_post(AsSem(storage)) != 0) {
      t_last_error = errno;
      return false;
    }
  }
  return true;
}

bool SemaphoreWait(void* storage, int timeout_ms) {
  if (timeout_ms < 0) {
    while (::sem_wait(AsSem(storage)) != 0) {
      if (errno != EINTR) {
        t_last_error = errno;
        return false;
      }
    }
    return true;
  }
  // A monotonic deadline is not moved by wall-clock changes. An expiry fails with ETIMEDOUT, and
  // an interrupted wait retries with the same deadline.
  timespec ts = Deadline(CLOCK_MONOTONIC, timeout_ms);
  while (::sem_clockwait(AsSem(storage), CLOCK_MONOTONIC, &ts) != 0) {
    if (errno != EINTR) {
      t_last_error = errno;
      return false;
    }
  }
  return true;
}

int SemaphoreValue(void* storage) {
  int v = 0;
  ::sem_getvalue(AsSem(storage), &v);
  return v;
}

int LastError() { return t_last_error; }

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

bool ProcessAlive(std::uint32_t pid) {
  // A pid of 0 would make kill signal the caller's whole process group, so it is ruled out first.
  if (pid == 0) return false;
  // Signal 0 only checks whether the pid exists.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno != ESRCH;  // EPERM: alive, another user's
  // A process that ended but was not reaped yet (a zombie) still answers signals.
  char path[32];
  std::snprintf(path, sizeof(path), "/proc/%u/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  // When the stat file cannot be read, the process counts as alive, so a live holder is never
  // taken over.
  if (fd < 0) return true;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
  ::close(fd);
  if (n <= 0) return true;
  buf[n] = '\0';
  // The command name in parentheses may itself contain ')' or spaces, so the state letter is read
  // after the last ')'. 'Z' and 'X' are the zombie and dead states.
  const char* paren = std::strrchr(buf, ')');
  if (!paren || paren[1] != ' ') return true;
  return paren[2] != 'Z' && paren[2] != 'X';
}

void YieldThread() { ::sched_yield(); }

#if defined(__SANITIZE_THREAD__)
// These are sanitizer release and acquire annotations on the address; the other build compiles
// them to nothing.
void HandOver(const void* address) { __tsan_release(const_cast<void*>(address)); }
void TakeOver(const void* address) { __tsan_acquire(const_cast<void*>(address)); }
#else
void HandOver(const void*) {}
void TakeOver(const void*) {}
#endif

}  // namespace platform::shm
