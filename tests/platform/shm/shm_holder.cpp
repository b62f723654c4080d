// Test helper for the shared-memory tests:
//   shm_holder hold NAME SIZE BYTE MS       open NAME, write BYTE at offset 0, hold it MS ms
//   shm_holder lock-and-die NAME            lock the mutex stored in NAME, then die (SIGKILL)
//   shm_holder init-and-die NAME            start its one-time initialisation, then die
//   shm_holder map-and-bus NAME             map NAME, then fault on a page outside every mapping
//   shm_holder touch NAME ID                party ID of the concurrent-fault rows (toucher.h)
//   shm_holder expect NAME OFFSET BYTE      0 when NAME holds BYTE at OFFSET
//   shm_holder no-room NAME                 NAME truncated where it cannot grow back (a file size
//                                           limit): errno kept, private pages, then reopened
//   shm_holder ignore-bus NAME sent|fault   SIGBUS ignored, NAME opened; then wait for offset 1
//                                           to be set (a sent SIGBUS comes meanwhile), or fault
//   shm_holder chain NAME MODE [RECORD]     a handler installed as MODE says before NAME is
//                                           opened, then SIGBUS (see Chain)
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/crash/crash_catcher.h"
#include "platform/process/process.h"
#include "platform/shm/shared_memory.h"
#include "platform/shm/sync.h"
#include "tests/platform/shm/mutex_object.h"
#include "tests/platform/shm/toucher.h"
#include "tests/support/shm_faults.h"

namespace {

// A bus fault on a file mapping past the file's end: the kernel's SIGBUS, in no shared-memory
// object.
int FaultOutsideObjects() {
  FILE* f = std::tmpfile();
  if (!f) return 4;
  void* p = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fileno(f), 0);
  if (p == MAP_FAILED) return 5;
  return *static_cast<volatile unsigned char*>(p);
}

int NoRoom(const std::string& name) {
  platform::shm::SharedMemory mem;
  if (!mem.Open(name, kTouchedBytes, true)) return 3;
  auto* bytes = static_cast<volatile unsigned char*>(mem.data());
  const int fd = ::shm_open(mem.native_name().c_str(), O_RDWR, 0);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) return 4;
  // Growing a file past the limit fails with EFBIG (and SIGXFSZ, ignored here).
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4096;
  if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 5;
  errno = EDOM;
  bytes[kTouchedPage] = 7;  // the repair's calls fail in the handler
  if (errno != EDOM) return 20;
  if (bytes[kTouchedPage] != 7 || mem.repairs() != 1) return 21;
  if (test_support::MapsSharedObject(mem.native_name()) || !mem.detached()) return 22;
  if (mem.Reopen() || mem.error() != EFBIG) return 23;  // still no room
  ::setrlimit(RLIMIT_FSIZE, &saved);
  if (!mem.Reopen() || mem.detached() || !test_support::MapsSharedObject(mem.native_name())) return 24;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size != static_cast<off_t>(kTouchedBytes)) return 25;
  static_cast<volatile unsigned char*>(mem.data())[kTouchedPage] = 9;
  unsigned char seen = 0;
  if (::pread(fd, &seen, 1, kTouchedPage) != 1 || seen != 9) return 26;  // shared with the object
  return 0;
}

int IgnoreBus(const std::string& name, const std::string& mode) {
  ::signal(SIGBUS, SIG_IGN);
  platform::shm::SharedMemory mem;
  if (!mem.Open(name, 64, true)) return 3;
  if (mode == "fault") return FaultOutsideObjects();
  auto* bytes = static_cast<volatile unsigned char*>(mem.data());
  bytes[0] = 1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (bytes[1] == 0) {
    if (std::chrono::steady_clock::now() > end) return 12;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}

// What the handler before ours saw.
std::atomic<int> g_calls{0};
std::atomic<int> g_code{0};
std::atomic<bool> g_bus_blocked{false};
std::atomic<bool> g_usr1_blocked{false};
std::string g_record;

void SeeMask() {
  sigset_t now;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &now);
  g_bus_blocked.store(sigismember(&now, SIGBUS) == 1);
  g_usr1_blocked.store(sigismember(&now, SIGUSR1) == 1);
}

void PlainHandler(int) {
  g_calls.fetch_add(1);
  SeeMask();
}

void InfoHandler(int, siginfo_t* info, void*) {
  g_calls.fetch_add(1);
  g_code.store(info != nullptr ? info->si_code : 0);
  SeeMask();
}

void RecordCrash(const platform::crash::CrashRecord& record) {
  std::ofstream(g_record) << "signal=" << record.signal << "\n";
}

bool Blocked(int sig) {
  sigset_t now;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &now);
  return sigismember(&now, sig) == 1;
}

// MODE: plain (a handler without SA_SIGINFO), siginfo-masked (SA_SIGINFO, SIGUSR1 in its mask),
// nodefer, resethand (a second SIGBUS then ends the process), crash-first (the crash handler,
// then a fault outside the objects), crash-after (the object opened before the crash handler,
// another one after; one shrunk and touched survives, then the fault).
int Chain(const std::string& name, const std::string& mode) {
  platform::shm::SharedMemory mem, later;
  if (mode == "crash-after" && !mem.Open(name, kTouchedBytes, true)) return 3;
  if (mode == "crash-first" || mode == "crash-after") {
    if (!platform::crash::Install(RecordCrash, std::chrono::seconds(20))) return 6;
  } else {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    if (mode == "plain" || mode == "nodefer" || mode == "resethand") sa.sa_handler = PlainHandler;
    if (mode == "siginfo-masked") {
      sa.sa_sigaction = InfoHandler;
      sa.sa_flags = SA_SIGINFO;
      sigaddset(&sa.sa_mask, SIGUSR1);
    }
    if (mode == "nodefer") sa.sa_flags = SA_NODEFER;
    if (mode == "resethand") sa.sa_flags = SA_RESETHAND;
    if (sa.sa_handler == nullptr) return 2;
    if (::sigaction(SIGBUS, &sa, nullptr) != 0) return 6;
  }
  if (!later.Open(name + ".later", kTouchedBytes, true)) return 3;
  if (mode == "crash-first") return FaultOutsideObjects();
  if (mode == "crash-after") {
    const int fd = ::shm_open(mem.native_name().c_str(), O_RDWR, 0);
    if (fd < 0 || ::ftruncate(fd, 0) != 0) return 4;
    static_cast<volatile unsigned char*>(mem.data())[kTouchedPage] = 1;  // repaired, not a crash
    if (mem.repairs() != 1) return 7;
    return FaultOutsideObjects();
  }
  ::raise(SIGBUS);  // a signal sent, not a fault: the handler returns
  if (g_calls.load() != 1) return 30;
  if (g_bus_blocked.load() != (mode != "nodefer")) return 31;
  if (g_usr1_blocked.load() != (mode == "siginfo-masked")) return 32;
  if (mode == "siginfo-masked" && g_code.load() != SI_TKILL) return 33;
  if (Blocked(SIGUSR1) || Blocked(SIGBUS)) return 34;  // the caller's mask again
  if (mode == "resethand") ::raise(SIGBUS);  // the default action now
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string cmd = argv[1];
  platform::shm::SharedMemory mem;
  if (cmd == "hold" && argc == 6) {
    if (!mem.Open(argv[2], std::stoul(argv[3]), true)) return 3;
    static_cast<unsigned char*>(mem.data())[0] = static_cast<unsigned char>(std::stoi(argv[4]));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argv[5])));
    return 0;
  }
  if (cmd == "lock-and-die") {
    if (!mem.Open(argv[2], sizeof(MutexObject), true)) return 3;
    auto* obj = static_cast<MutexObject*>(mem.data());
    platform::shm::InitOnce(&obj->init, [obj] { platform::shm::MutexInit(obj->mutex); });
    if (platform::shm::MutexLock(obj->mutex) != platform::shm::LockResult::kLocked) return 4;
    platform::process::TerminateProcessById(platform::process::CurrentProcessId());
  }
  if (cmd == "init-and-die") {
    if (!mem.Open(argv[2], sizeof(MutexObject), true)) return 3;
    auto* obj = static_cast<MutexObject*>(mem.data());
    platform::shm::InitOnce(&obj->init,
                            [] { platform::process::TerminateProcessById(platform::process::CurrentProcessId()); });
  }
  if (cmd == "map-and-bus") {
    if (!mem.Open(argv[2], 64, true)) return 3;
    return FaultOutsideObjects();
  }
  if (cmd == "touch" && argc == 4) {
    platform::shm::SharedMemory status;
    const std::string name = argv[2];
    if (!mem.Open(name, kTouchedBytes, true) || !status.Open(name + ".status", sizeof(TouchStatus), true)) return 3;
    return Touch(mem, static_cast<TouchStatus*>(status.data()), std::stoi(argv[3]));
  }
  if (cmd == "expect" && argc == 5) {
    if (!mem.Open(argv[2], std::stoul(argv[3]) + 1, true)) return 3;
    return static_cast<unsigned char*>(mem.data())[std::stoul(argv[3])] == std::stoi(argv[4]) ? 0 : 1;
  }
  if (cmd == "no-room") return NoRoom(argv[2]);
  if (cmd == "ignore-bus" && argc == 4) return IgnoreBus(argv[2], argv[3]);
  if (cmd == "chain" && argc >= 4) {
    if (argc == 5) g_record = argv[4];
    return Chain(argv[2], argv[3]);
  }
  return 1;
}
