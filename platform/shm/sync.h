// Process-shared synchronisation objects placed inside shared memory: the stand-ins for named
// mutexes and semaphores. A mutex is robust: when its owner dies, the next locker is told so
// (kAbandoned, the WAIT_ABANDONED of Windows) and owns it, consistent again.
//
// The storage is raw bytes inside a SharedMemory mapping; callers reserve kMutexBytes or
// kSemaphoreBytes (8-aligned) for each object and initialise it once per object lifetime with
// InitOnce, which also takes over an initialisation whose process died half-way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace platform::shm {

inline constexpr std::size_t kMutexBytes = 48;
inline constexpr std::size_t kSemaphoreBytes = 32;

enum class LockResult {
  kLocked,     // the caller owns the mutex
  kAbandoned,  // the caller owns the mutex; its previous owner died holding it
  kTimeout,    // not owned within the time-out
  kFailed,     // not owned; error() of the call tells why
};

// Runs `init` exactly once for the object whose state word is `*state` (zero in a fresh
// mapping). Concurrent callers wait until it has run; when the process that runs it dies
// half-way, a waiter takes over. Returns false only if waiting took longer than `timeout_ms`.
bool InitOnce(std::uint32_t* state, const std::function<void()>& init, int timeout_ms = 5000);

// Robust, process-shared mutex. timeout_ms < 0 waits for ever.
bool MutexInit(void* storage);
LockResult MutexLock(void* storage, int timeout_ms = -1);
// One try, without waiting (kTimeout when another thread holds it).
LockResult MutexTryLock(void* storage);
bool MutexUnlock(void* storage);  // false (EPERM) when the caller is not the owner

// Process-shared counting semaphore (maximum 0x7FFFFFFF).
bool SemaphoreInit(void* storage, unsigned initial);
bool SemaphorePost(void* storage, unsigned count);
// true when a unit was taken; false on time-out (or failure). timeout_ms < 0 waits for ever.
bool SemaphoreWait(void* storage, int timeout_ms);
int SemaphoreValue(void* storage);

// errno of the calling thread's last failed call above.
int LastError();

// The calling process's id, and whether a process id is still alive (a process that ended
// but was not reaped yet counts as gone).
std::uint32_t CurrentProcessId();
bool ProcessAlive(std::uint32_t pid);

// Gives up the rest of the time slice.
void YieldThread();

// Tell a thread sanitizer about an order that another process establishes: memory handed over
// with HandOver(p) in one thread is seen as ordered before a TakeOver(p) in another, which the
// sanitizer cannot see when the chain passes through a second process. No-ops otherwise.
void HandOver(const void* address);
void TakeOver(const void* address);

}  // namespace platform::shm
