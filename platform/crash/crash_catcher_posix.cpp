// The crash handler on POSIX signals.
//
// Protocol. Install makes the request and ack pipes and the crash thread, which blocks reading
// the request pipe. A crashing thread (the signal handler or the terminate handler) takes the one crash
// slot (state idle -> reporting), fills the static record, writes one byte to the request pipe
// and polls the ack pipe for at most the bound. The crash thread runs the filter in ordinary
// thread context and writes the ack. The crashing thread then marks the crash done, restores
// the default handling of its signal and raises it again.
//
// Only async-signal-safe calls run in the signal handler: backtrace (its unwinder is loaded at
// Install, so it neither loads nor allocates later; it is not used when no code can be read at
// the faulting address, since it would read there: a third pipe tells), read, write, poll,
// clock_gettime, sigaction, pthread_sigmask, raise, getpid and the gettid system call. The
// record is published to the crash thread by a release store before the pipe write. A fault
// inside the unwinder itself (a stack too corrupt to walk) ends the process by that signal,
// without a report.
//
// Re-entry. A thread that crashes while another crash is being reported waits until that
// report is done and then ends the process by its own signal. The crash thread blocks the
// crash signals, so a signal sent to the process never lands there and a fault there (in the
// filter) ends the process at once; so does a second crash on the crashing thread itself.
#include "platform/crash/crash_catcher.h"

#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

namespace platform::crash {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kAltStackSize = 64 * 1024;
// A fault this close to the interrupted stack pointer is the stack running out.
constexpr uintptr_t kStackOverflowReach = 64 * 1024;

enum State : int { kIdle = 0, kReporting = 1, kDone = 2 };

std::atomic<bool> g_installed{false};
std::atomic<int> g_state{kIdle};
std::atomic<pid_t> g_installed_pid{0};
std::atomic<pid_t> g_crash_thread_tid{0};
std::atomic<pid_t> g_crashing_tid{0};
std::atomic<Filter> g_filter{nullptr};
std::atomic<int64_t> g_bound_ms{0};
std::atomic<bool> g_record_ready{false};
std::atomic<int64_t> g_start_delay_ms{0};
int g_request_pipe[2] = {-1, -1};
int g_ack_pipe[2] = {-1, -1};
int g_probe_pipe[2] = {-1, -1};
CrashRecord g_record;

sigset_t CrashSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  return set;
}

pid_t CurrentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

int64_t MonotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until `fd` is readable or `ms` passed; without a descriptor it only sleeps.
void WaitReadable(int fd, int64_t ms) {
  const int64_t end = MonotonicMs() + ms;
  for (;;) {
    const int64_t left = end - MonotonicMs();
    if (left <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(fd >= 0 ? &p : nullptr, fd >= 0 ? 1 : 0, static_cast<int>(left));
    if (rc > 0) return;
    if (rc < 0 && errno != EINTR) return;
  }
}

[[noreturn]] void EndBySignal(int sig) {
  struct sigaction sa{};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

// Takes the crash slot. False when another crash has it: a different thread then waits until
// that report is done (the process ends meanwhile); the crash thread and the crashing thread
// itself go on at once.
bool Claim() {
  // A child forked from this process that crashes before its exec shares the pipes but not
  // the crash thread: it only ends.
  if (::getpid() != g_installed_pid.load()) return false;
  int expected = kIdle;
  if (g_state.compare_exchange_strong(expected, kReporting)) {
    g_crashing_tid.store(CurrentTid());
    return true;
  }
  const pid_t self = CurrentTid();
  if (expected == kReporting && self != g_crash_thread_tid.load() && self != g_crashing_tid.load()) {
    const int64_t end = MonotonicMs() + g_bound_ms.load() + 1000;
    while (g_state.load() == kReporting && MonotonicMs() < end) WaitReadable(-1, 10);
    WaitReadable(-1, 1000);  // the first crash ends the process by its own signal
  }
  return false;
}

// Up to kMaxFrames return addresses, starting at this function's caller.
__attribute__((noinline)) void CaptureFrames() {
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, static_cast<int>(kMaxFrames));
  g_record.frame_count = n > 0 ? static_cast<size_t>(n) : 0;
  for (size_t i = 0; i < g_record.frame_count; ++i) g_record.frames[i] = frames[i];
}

// Whether `size` bytes at `address` can be read: a write from there into the probe pipe fails
// with EFAULT when they cannot. Only the crashing thread uses the pipe.
bool Readable(const void* address, size_t size) {
  char drain[16];
  if (address == nullptr || size > sizeof(drain)) return false;
  const ssize_t n = ::write(g_probe_pipe[1], address, size);
  if (n <= 0) return false;
  while (::read(g_probe_pipe[0], drain, sizeof(drain)) > 0) {
  }
  return static_cast<size_t>(n) == size;
}

// The unwinder reads the code at every frame's address, so a jump to an address where no code
// can be read (a null or stale function pointer) would fault inside the handler. Then the
// frames are the handler's own two, the faulting address and the return address the call left
// on the stack.
__attribute__((noinline)) void CaptureFramesAroundBadAddress(const void* pc, const void* sp) {
  size_t n = 0;
  g_record.frames[n++] = reinterpret_cast<const void*>(&CaptureFramesAroundBadAddress);
  g_record.frames[n++] = __builtin_return_address(0);
  g_record.frames[n++] = pc;
  const void* return_address = nullptr;
  if (Readable(sp, sizeof(return_address))) {
    __builtin_memcpy(&return_address, sp, sizeof(return_address));
    if (return_address != nullptr) g_record.frames[n++] = return_address;
  }
  g_record.frame_count = n;
}

// The crashing thread's part: hand the record over and wait for the filter, within the bound.
void HandOver() {
  g_record_ready.store(true, std::memory_order_release);
  const char byte = 1;
  ssize_t written;
  do {
    written = ::write(g_request_pipe[1], &byte, 1);
  } while (written < 0 && errno == EINTR);
  if (written == 1) WaitReadable(g_ack_pipe[0], g_bound_ms.load());
  g_state.store(kDone);
}

void OnSignal(int sig, siginfo_t* info, void* context) {
  if (!Claim()) EndBySignal(sig);
  const auto* uc = static_cast<const ucontext_t*>(context);
  const void* pc = nullptr;
  const void* sp = nullptr;
#if defined(__x86_64__)
  pc = reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
  sp = reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  pc = reinterpret_cast<const void*>(uc->uc_mcontext.pc);
  sp = reinterpret_cast<const void*>(uc->uc_mcontext.sp);
#else
  (void)uc;
#endif
  // A fault address exists only for a fault the kernel raised, not for a signal sent.
  const bool faulted = info != nullptr && info->si_code > 0 && (sig == SIGSEGV || sig == SIGBUS);
  g_record.signal = sig;
  g_record.address = pc;
  g_record.code = ExceptionCodeOfSignal(sig, faulted ? info->si_addr : nullptr, sp);
  if (Readable(pc, 16)) {
    CaptureFrames();
  } else {
    CaptureFramesAroundBadAddress(pc, sp);
  }
  HandOver();
  EndBySignal(sig);
}

[[noreturn]] void OnTerminate() {
  if (Claim()) {
    g_record.signal = SIGABRT;
    g_record.address = __builtin_return_address(0);
    g_record.code = kCppException;
    CaptureFrames();
    HandOver();
  }
  EndBySignal(SIGABRT);
}

void CrashThreadMain() {
  // The crash signals are blocked here from the thread's birth (see Install).
  if (const int64_t delay = g_start_delay_ms.load(); delay > 0) WaitReadable(-1, delay);
  g_crash_thread_tid.store(CurrentTid());
  char byte = 0;
  for (;;) {
    const ssize_t n = ::read(g_request_pipe[0], &byte, 1);
    if (n == 1 && g_record_ready.load(std::memory_order_acquire)) break;
    if (n == 1 || (n < 0 && errno == EINTR)) continue;
    return;
  }
  if (Filter filter = g_filter.load()) filter(g_record);
  const char ack = 1;
  while (::write(g_ack_pipe[1], &ack, 1) < 0 && errno == EINTR) {
  }
}

void ClosePipes() {
  for (int* fds : {g_request_pipe, g_ack_pipe, g_probe_pipe}) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) ::close(fds[i]);
      fds[i] = -1;
    }
  }
}

}  // namespace

uint32_t ExceptionCodeOfSignal(int signal, const void* fault, const void* stack_pointer) {
  switch (signal) {
    case SIGSEGV: {
      if (fault != nullptr && stack_pointer != nullptr) {
        const auto f = reinterpret_cast<uintptr_t>(fault);
        const auto s = reinterpret_cast<uintptr_t>(stack_pointer);
        if ((f > s ? f - s : s - f) < kStackOverflowReach) return kStackOverflow;
      }
      return kAccessViolation;
    }
    case SIGBUS: return kAccessViolation;
    case SIGILL: return kIllegalInstruction;
    case SIGFPE: return kIntegerDivideByZero;
    case SIGABRT: return kStackBufferOverrun;
    default: return 0;
  }
}

bool Install(Filter filter, std::chrono::milliseconds bound) {
  bool expected = false;
  if (!g_installed.compare_exchange_strong(expected, true)) return false;
  // The first back-trace loads the unwinder (and allocates): never inside a handler.
  void* warm[2];
  ::backtrace(warm, 2);
  if (::pipe2(g_request_pipe, O_CLOEXEC) != 0 || ::pipe2(g_ack_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(g_probe_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    ClosePipes();
    g_installed.store(false);
    return false;
  }
  // The alternate stack and the crash thread live as long as the process: they are never
  // freed, joined or destroyed, since a crash may come at any time until the very end.
  alignas(16) static char alt_stack[kAltStackSize];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = kAltStackSize;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ClosePipes();
    g_installed.store(false);
    return false;
  }
  g_filter.store(filter);
  g_bound_ms.store(bound.count());
  g_installed_pid.store(::getpid());
  // The crash thread is born with the crash signals blocked (a new thread takes its creator's
  // mask), so a crash signal sent to the process, even while the thread starts, reaches a thread
  // that can wait for it, and a fault on it (in the filter) ends the process at once.
  const sigset_t crash_signals = CrashSignals();
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &crash_signals, &previous);
  bool started = true;
  try {
    // Built in static storage that is never destroyed: a std::thread still joinable when
    // destroyed would end the process.
    alignas(std::thread) static unsigned char crash_thread[sizeof(std::thread)];
    new (crash_thread) std::thread(CrashThreadMain);
  } catch (const std::system_error&) {
    started = false;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!started) {
    ClosePipes();
    g_installed.store(false);
    return false;
  }
  struct sigaction sa{};
  sa.sa_sigaction = OnSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
  std::set_terminate(OnTerminate);
  return true;
}

void SetCrashThreadStartDelayForTesting(std::chrono::milliseconds delay) { g_start_delay_ms.store(delay.count()); }

bool FindModule(const void* address, std::string* path, const void** base) {
  Dl_info info{};
  if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
    return false;
  }
  *path = info.dli_fname;
  *base = info.dli_fbase;
  return true;
}

}  // namespace platform::crash
