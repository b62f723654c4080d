// The process's last-chance crash handler: the stand-in for an unhandled-exception filter.
//
// A fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) or an uncaught C++ exception becomes
// a crash record: the Windows exception code, the faulting address and up to eight return
// addresses of the crashing thread, starting at the handler's own frame. The signal handler runs
// on an alternate stack (so a stack overflow on the installing thread still reports), only
// records, and hands the record to a crash thread started by Install, which runs the filter.
// When the filter has returned (or the bound given to Install has passed), the process ends by
// the original signal: the default handling is restored and the signal raised again. An
// uncaught exception ends by SIGABRT, as std::terminate does, and is reported once.
//
// One crash is reported per process. Another thread that crashes meanwhile waits until the
// first report is done; a crash on the crash thread (inside the filter) or inside the handler
// ends the process at once by its own signal, so a crash during the report never loops.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::crash {

// Exception codes as Windows gives them.
inline constexpr uint32_t kAccessViolation = 0xC0000005;      // SIGSEGV, SIGBUS
inline constexpr uint32_t kIllegalInstruction = 0xC000001D;   // SIGILL
inline constexpr uint32_t kIntegerDivideByZero = 0xC0000094;  // SIGFPE
inline constexpr uint32_t kStackOverflow = 0xC00000FD;        // SIGSEGV next to the stack pointer
inline constexpr uint32_t kStackBufferOverrun = 0xC0000409;   // SIGABRT (abort's fast fail)
inline constexpr uint32_t kCppException = 0xE06D7363;         // an uncaught C++ exception

inline constexpr size_t kMaxFrames = 8;

struct CrashRecord {
  uint32_t code = 0;
  int signal = 0;                // the signal the process ends by
  const void* address = nullptr;  // the faulting instruction (where terminate was called from)
  const void* frames[kMaxFrames] = {};
  size_t frame_count = 0;
};

// Runs on the crash thread, in ordinary thread context: it may lock, allocate and log.
using Filter = void (*)(const CrashRecord& record);

// Installs the handler once per process: the crash thread, the calling thread's alternate
// stack, the signal handlers and the terminate handler. `bound` is the longest the crashing
// thread waits for the filter. False when a handler is installed already or the crash thread
// or the alternate stack cannot be made (nothing is installed then).
bool Install(Filter filter, std::chrono::milliseconds bound);

// Tests only: the crash thread waits this long before it runs, so a test can send a crash signal
// while it starts.
void SetCrashThreadStartDelayForTesting(std::chrono::milliseconds delay);

// The Windows exception code of a fatal signal; `fault` is the faulting data address and
// `stack_pointer` the interrupted stack pointer (a fault next to it is a stack overflow).
uint32_t ExceptionCodeOfSignal(int signal, const void* fault, const void* stack_pointer);

// The loaded module (program or shared library) containing `address`: its file path and load
// base. False outside every module.
bool FindModule(const void* address, std::string* path, const void** base);

}  // namespace platform::crash
