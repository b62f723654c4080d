// Mappings another process can shrink under us. A POSIX object can be truncated by any process
// holding it; a touch of a page past its new end raises SIGBUS (BUS_ADRERR), and so does a page
// that cannot be backed with memory (a full /dev/shm). The handler grows the object back to its
// size and backs the faulting page, never making the object smaller: when another holder,
// another thread or a size check grew it back first, that only backs the page. The access then
// runs again on the shared object, whose lost pages read as zeros for every holder. Only where
// the object cannot grow at all does the mapping get private zero pages (once, for every thread
// of the process); its holders then open the object again (SharedMemory::Reopen). Either way
// the mapping's repair count tells its users that what they read may be lost.
//
// Any other SIGBUS meets what it met before the handler was installed: ignored (a sent signal;
// a fault the kernel does not let be ignored, so it ends the process), the default action, or
// the previous handler, called as it asked (SA_SIGINFO or not, with its mask, SA_NODEFER and
// SA_RESETHAND). errno is kept.
#include "platform/shm/shrink_guard.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/shm/shared_memory.h"

namespace platform::shm {
namespace {

struct Guarded {
  std::atomic<int> state{0};  // 0 free, 1 being changed, 2 live
  std::atomic<int> busy{0};   // bus-fault handlers working on it; it is not freed meanwhile
  std::atomic<std::uintptr_t> start{0};
  std::atomic<std::size_t> length{0};
  std::atomic<int> fd{-1};
  std::atomic<std::size_t> object{0};
  std::atomic<std::uint32_t> repairs{0};
  std::atomic<int> detached{0};  // 0 shared, 1 private pages being put in place, 2 private
};

constexpr int kGuardedSlots = 4096;
Guarded g_guarded[kGuardedSlots];
std::atomic<std::size_t> g_page_size{4096};
std::atomic<FaultHook> g_fault_hook{nullptr};

// The handler before ours, for signals that are not ours. Two copies: one is written while the
// other may be read by a handler running right now.
struct sigaction g_previous_bus[2];
std::atomic<int> g_previous_index{0};
std::mutex g_bus_install_mutex;

void StorePrevious(const struct sigaction& previous) {
  const int next = 1 - g_previous_index.load(std::memory_order_relaxed);
  g_previous_bus[next] = previous;
  g_previous_index.store(next, std::memory_order_release);
}

struct ErrnoKept {
  int saved = errno;
  ~ErrnoKept() { errno = saved; }
};

// fallocate, which never makes the object smaller; 0 or the errno that stopped it.
int Allocate(int fd, std::size_t offset, std::size_t length) {
  if (FaultHook hook = g_fault_hook.load(std::memory_order_acquire)) {
    if (const int injected = hook(Fault::kGrow)) return injected;
  }
  // tmpfs stops an allocation with EINTR when a signal is pending: the signal is handled on the
  // way out of the call, and the allocation is tried again.
  for (int tries = 0; tries < 64; ++tries) {
    if (::fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0) return 0;
    if (errno != EINTR) return errno;
  }
  return EINTR;
}

bool Covers(const Guarded& g, std::uintptr_t address) {
  const std::uintptr_t start = g.start.load(std::memory_order_acquire);
  return address >= start && address - start < g.length.load(std::memory_order_acquire);
}

// A fault at `offset` in the mapping: the object grown back and the faulting page backed, or,
// when the object cannot grow, private zero pages in place of the mapping. True when the access
// can run again.
bool Repair(Guarded& g, std::size_t offset) {
  g.repairs.fetch_add(1, std::memory_order_acq_rel);
  if (g.detached.load(std::memory_order_acquire) == 0) {
    const std::size_t page = g_page_size.load(std::memory_order_relaxed);
    const std::size_t object = g.object.load(std::memory_order_acquire);
    // The size is compared with the faulting page, not only with the object's size: the page
    // is backed whether this handler, another thread or another process grew the object back.
    const std::size_t from = offset / page * page;
    const std::size_t to = from + page < object ? from + page : object;
    bool grew = false;
    if (guard::GrowBack(g.fd.load(std::memory_order_acquire), object, from, to, &grew) == 0) return true;
    int shared = 0;
    if (g.detached.compare_exchange_strong(shared, 1, std::memory_order_acq_rel)) {
      void* start = reinterpret_cast<void*>(g.start.load(std::memory_order_acquire));
      if (::mmap(start, g.length.load(std::memory_order_acquire), PROT_READ | PROT_WRITE,
                 MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED) {
        g.detached.store(0, std::memory_order_release);
        return false;
      }
      g.detached.store(2, std::memory_order_release);
      return true;
    }
  }
  // Another thread is putting the private pages in place: the access runs again on them. (A
  // private page never faults, so a fault here was raised before they came.)
  while (g.detached.load(std::memory_order_acquire) == 1) ::sched_yield();
  return g.detached.load(std::memory_order_acquire) == 2;
}

enum class Handled { kNotOurs, kRunAgain, kFailed };

Handled RepairFault(std::uintptr_t address) {
  for (Guarded& g : g_guarded) {
    if (g.state.load(std::memory_order_acquire) != 2 || !Covers(g, address)) continue;
    g.busy.fetch_add(1, std::memory_order_seq_cst);
    if (g.state.load(std::memory_order_seq_cst) != 2 || !Covers(g, address)) {  // freed meanwhile
      g.busy.fetch_sub(1, std::memory_order_release);
      continue;
    }
    const bool repaired = Repair(g, address - g.start.load(std::memory_order_acquire));
    g.busy.fetch_sub(1, std::memory_order_release);
    return repaired ? Handled::kRunAgain : Handled::kFailed;
  }
  return Handled::kNotOurs;
}

// The default action, in effect once this handler returns (SIGBUS is blocked in it).
void EndByDefault(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

// What a signal that is not a fault in our mappings met before our handler.
void PassOn(int sig, siginfo_t* info, void* context) {
  const bool sent = info == nullptr || info->si_code <= 0;
  const struct sigaction previous = g_previous_bus[g_previous_index.load(std::memory_order_acquire)];
  if (previous.sa_handler == SIG_IGN) {
    // Ignored as before; the kernel never lets a fault be ignored: it ends the process by it.
    if (!sent) EndByDefault(sig);
    return;
  }
  if (previous.sa_handler == SIG_DFL) {
    EndByDefault(sig);
    return;
  }
  if (previous.sa_flags & SA_RESETHAND) {
    // The kernel would have put the default action back as it delivered this one.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    StorePrevious(dfl);
  }
  // The mask it asked for: the interrupted code's, its own, and the signal unless SA_NODEFER.
  sigset_t ours;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &ours);  // the interrupted code's and SIGBUS
  sigset_t mask = ours;
  for (int s = 1; s < NSIG; ++s) {
    if (sigismember(&previous.sa_mask, s) == 1) sigaddset(&mask, s);
  }
  if ((previous.sa_flags & SA_NODEFER) && sigismember(&previous.sa_mask, sig) != 1) sigdelset(&mask, sig);
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  if (previous.sa_flags & SA_SIGINFO) {
    previous.sa_sigaction(sig, info, context);
  } else {
    previous.sa_handler(sig);
  }
  ::pthread_sigmask(SIG_SETMASK, &ours, nullptr);
}

void OnBus(int sig, siginfo_t* info, void* context) {
  const ErrnoKept errno_kept;
  if (info != nullptr && info->si_code == BUS_ADRERR) {
    const Handled handled = RepairFault(reinterpret_cast<std::uintptr_t>(info->si_addr));
    if (handled == Handled::kRunAgain) return;
  }
  PassOn(sig, info, context);
}

// Puts OnBus in place unless it is there: a handler installed later (the crash handler) is
// then chained behind it.
void EnsureBusHandler() {
  std::lock_guard<std::mutex> lock(g_bus_install_mutex);
  struct sigaction current {};
  if (::sigaction(SIGBUS, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == OnBus) return;
  g_page_size.store(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), std::memory_order_relaxed);
  StorePrevious(current);
  struct sigaction sa {};
  sa.sa_sigaction = OnBus;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // A system call a sent SIGBUS interrupts is restarted as it was: always where it was ignored
  // (the signal did not even reach the process) or ended it, else as the handler asked.
  const bool handler = current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL;
  if (!handler || (current.sa_flags & SA_RESTART)) sa.sa_flags |= SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGBUS, &sa, nullptr);
}

}  // namespace

void SetFaultHook(FaultHook hook) { g_fault_hook.store(hook, std::memory_order_release); }

namespace guard {

int GrowBack(int fd, std::size_t object, std::size_t back_from, std::size_t back_to, bool* grew) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return fd < 0 ? EBADF : errno;
  *grew = static_cast<std::size_t>(st.st_size) < object;
  if (*grew) {
    int error = Allocate(fd, object - 1, 1);  // the size back, and its last page backed
    // A file system without fallocate: the size alone (it could make an object that another
    // holder grew larger meanwhile smaller again; /dev/shm is tmpfs, which has it).
    if (error == EOPNOTSUPP) error = ::ftruncate(fd, static_cast<off_t>(object)) == 0 ? 0 : errno;
    if (error != 0) return error;
  }
  if (back_to > back_from) {
    const int error = Allocate(fd, back_from, back_to - back_from);
    if (error != 0 && error != EOPNOTSUPP) return error;
  }
  return 0;
}

int Guard(void* start, std::size_t length, int fd, std::size_t object) {
  EnsureBusHandler();
  for (int i = 0; i < kGuardedSlots; ++i) {
    int expected = 0;
    if (!g_guarded[i].state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) continue;
    Guarded& g = g_guarded[i];
    g.start.store(reinterpret_cast<std::uintptr_t>(start), std::memory_order_relaxed);
    g.length.store(length, std::memory_order_relaxed);
    g.fd.store(fd, std::memory_order_relaxed);
    g.object.store(object, std::memory_order_relaxed);
    g.repairs.store(0, std::memory_order_relaxed);
    g.detached.store(0, std::memory_order_relaxed);
    g.state.store(2, std::memory_order_release);
    return i;
  }
  return -1;
}

void Unguard(int slot) {
  if (slot < 0) return;
  Guarded& g = g_guarded[slot];
  g.state.store(1, std::memory_order_seq_cst);
  // A handler that took the slot before finishes first: its descriptor and its pages stay.
  while (g.busy.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  g.start.store(0, std::memory_order_relaxed);
  g.length.store(0, std::memory_order_relaxed);
  g.fd.store(-1, std::memory_order_relaxed);
  g.state.store(0, std::memory_order_release);
}

std::uint32_t Repairs(int slot) {
  return slot < 0 ? 0 : g_guarded[slot].repairs.load(std::memory_order_acquire);
}

bool Detached(int slot) { return slot >= 0 && g_guarded[slot].detached.load(std::memory_order_acquire) != 0; }

bool RepairIfShrunk(int slot) {
  if (slot < 0 || Detached(slot)) return false;
  Guarded& g = g_guarded[slot];
  bool grew = false;
  if (GrowBack(g.fd.load(std::memory_order_acquire), g.object.load(std::memory_order_acquire), 0, 0, &grew) != 0 ||
      !grew) {
    return false;
  }
  g.repairs.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

}  // namespace guard
}  // namespace platform::shm
