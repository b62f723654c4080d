// The crash handler of the platform layer, in child processes that really crash: the exception
// code of each fatal signal, the process ending by the original signal, one report per process,
// the bound on the filter, and no loop when the filter itself crashes.
//
// The test binary is its own child: "platform_crash_test child MODE RECORD_FILE" installs the
// handler with a filter that appends one line per call to RECORD_FILE, then crashes as MODE says.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/crash/alt_stack.h"
#include "platform/crash/crash_catcher.h"
#include "platform/process/process.h"
#include "tests/support/child_process.h"
#include "tests/support/crash_faults.h"
#include "platform/text/text.h"
#include "tests/support/files.h"
#include "tests/support/patience.h"
#include "tests/support/scoped_machine.h"

namespace {

using test_support::Recurse;
using test_support::WriteThroughNull;

namespace fs = std::filesystem;
namespace crash = platform::crash;

// The bound the child gives its filter: short where the filter hangs on purpose, long elsewhere,
// so a loaded machine never cuts off a filter that is still writing its record.
constexpr std::chrono::milliseconds kHangBound{1500};
constexpr std::chrono::milliseconds kChildBound{20000};

// ---- the child ----------------------------------------------------------------------------

std::string g_record_file;
std::string g_mode;
std::thread::id g_main_thread;

std::string ModuleName(const void* address) {
  std::string path;
  const void* base = nullptr;
  if (!crash::FindModule(address, &path, &base)) return "Unknown";
  return fs::path(path).filename().string();
}

void RecordingFilter(const crash::CrashRecord& record) {
  {
    std::ofstream out(g_record_file, std::ios::app);
    out << "code=" << std::hex << record.code << std::dec << " signal=" << record.signal
        << " module=" << ModuleName(record.address) << " frames=" << record.frame_count
        << " main_thread=" << (std::this_thread::get_id() == g_main_thread ? 1 : 0) << "\n";
  }
  if (g_mode == "filter-crash") WriteThroughNull();
  if (g_mode == "filter-hang") std::this_thread::sleep_for(std::chrono::seconds(60));
}

void Crash(const std::string& mode) {
  if (mode == "segv" || mode == "filter-crash" || mode == "filter-hang") WriteThroughNull();
  if (mode == "segv-thread") std::thread(WriteThroughNull).join();
  if (mode == "two-threads") {
    std::atomic<bool> go{false};
    std::thread a([&] {
      while (!go) {
      }
      WriteThroughNull();
    });
    std::thread b([&] {
      while (!go) {
      }
      WriteThroughNull();
    });
    go = true;
    a.join();
    b.join();
  }
  if (mode == "stack-overflow") std::printf("%d\n", Recurse(0));
  if (mode == "stack-overflow-thread") {
    std::thread([] {
      const crash::AltStack alt_stack;
      if (!alt_stack.installed() || !crash::HasAltStack()) std::_Exit(6);
      std::printf("%d\n", Recurse(0));
    }).join();
  }
  if (mode == "unknown-address") reinterpret_cast<void (*)()>(0x1234)();
  if (mode == "terminate") throw std::runtime_error("not caught");
  if (mode == "terminate-thread") std::thread([] { throw std::runtime_error("not caught"); }).join();
  if (mode == "abort") std::abort();
  if (mode == "ill") __builtin_trap();
  if (mode == "fpe") {
#if defined(__x86_64__)
    // In assembly: the undefined-behaviour sanitizer would stop a division by zero in C++.
    asm volatile("xorl %%ecx, %%ecx\n\tmovl $1, %%eax\n\tcltd\n\tidivl %%ecx" ::: "eax", "ecx", "edx", "cc");
#else
    volatile int zero = 0;
    volatile int one = 1;
    std::printf("%d\n", one / zero);
#endif
  }
  if (mode == "bus") {
    char path[] = "/tmp/pn_crash_bus_XXXXXX";
    const int fd = ::mkstemp(path);
    ::unlink(path);
    if (fd < 0 || ::ftruncate(fd, 4096) != 0) std::_Exit(3);
    auto* page = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (::ftruncate(fd, 0) != 0) std::_Exit(3);
    page[0] = 1;
  }
  if (mode == "sent") {
    ::kill(::getpid(), SIGSEGV);
    std::this_thread::sleep_for(std::chrono::seconds(30));
  }
  if (mode == "sent-while-starting") {
    // Sent while the crash thread starts (it waits a second first), with this thread blocking
    // the signal until then: only a thread without the signal blocked could take it meanwhile.
    sigset_t segv;
    sigemptyset(&segv);
    sigaddset(&segv, SIGSEGV);
    ::pthread_sigmask(SIG_BLOCK, &segv, nullptr);
    ::kill(::getpid(), SIGSEGV);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::pthread_sigmask(SIG_UNBLOCK, &segv, nullptr);
    std::this_thread::sleep_for(std::chrono::seconds(30));
  }
  std::_Exit(2);  // no crash happened
}

int ChildMain(const std::string& mode, const std::string& record_file) {
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  g_mode = mode;
  g_record_file = record_file;
  g_main_thread = std::this_thread::get_id();
  const std::chrono::milliseconds bound = mode == "filter-hang" ? kHangBound : kChildBound;
  if (mode == "sent-while-starting") crash::SetCrashThreadStartDelayForTesting(std::chrono::seconds(1));
  if (!crash::Install(RecordingFilter, bound)) return 4;
  if (crash::Install(RecordingFilter, bound)) return 5;  // once per process
  Crash(mode);
  return 2;
}

// ---- the tests ----------------------------------------------------------------------------

struct ChildResult {
  uint32_t exit_code = 0;
  std::vector<std::string> records;
  std::chrono::milliseconds took{0};
};

ChildResult RunChild(const std::string& mode) {
  test_support::TempDir dir;
  const fs::path record = dir.path() / "record.txt";
  const std::wstring self = platform::text::Utf8ToWide(fs::read_symlink("/proc/self/exe").string());
  const auto start = std::chrono::steady_clock::now();
  auto started = test_support::StartChild(
      self, {L"child", platform::text::Utf8ToWide(mode), platform::text::Utf8ToWide(record.string())}, {});
  ChildResult result;
  if (!started.process) {
    ADD_FAILURE() << "cannot start the child";
    return result;
  }
  result.exit_code = started.process->Wait(test_support::Patience(std::chrono::seconds(60)));
  result.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  result.records = test_support::ReadLines(record);
  return result;
}


struct CrashCase {
  const char* mode;
  int signal;
  uint32_t code;
  const char* module;  // nullptr: not checked
};

class CrashCatcherChild : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashCatcherChild, ReportsOnceOnTheCrashThreadAndEndsByTheSignal) {
  const CrashCase& c = GetParam();
  const ChildResult r = RunChild(c.mode);
  EXPECT_EQ(r.exit_code, 128u + static_cast<uint32_t>(c.signal)) << c.mode;
  ASSERT_EQ(r.records.size(), 1u) << c.mode;
  const std::string& line = r.records[0];
  char code[16];
  std::snprintf(code, sizeof(code), "%x", c.code);
  EXPECT_NE(line.find(std::string("code=") + code + " "), std::string::npos) << line;
  EXPECT_NE(line.find(" signal=" + std::to_string(c.signal) + " "), std::string::npos) << line;
  if (c.module) {
    EXPECT_NE(line.find(std::string(" module=") + c.module + " "), std::string::npos) << line;
  }
  // Frames: at least the handler's own, never more than eight.
  const size_t frames = std::stoul(line.substr(line.find("frames=") + 7));
  EXPECT_GE(frames, 1u) << line;
  EXPECT_LE(frames, crash::kMaxFrames) << line;
  EXPECT_NE(line.find("main_thread=0"), std::string::npos) << "the filter runs on the crash thread: " << line;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CrashCatcherChild,
    ::testing::Values(CrashCase{"segv", SIGSEGV, crash::kAccessViolation, "platform_crash_test"},
                      CrashCase{"segv-thread", SIGSEGV, crash::kAccessViolation, "platform_crash_test"},
                      CrashCase{"stack-overflow", SIGSEGV, crash::kStackOverflow, "platform_crash_test"},
                      // A thread with an alternate stack of its own.
                      CrashCase{"stack-overflow-thread", SIGSEGV, crash::kStackOverflow, "platform_crash_test"},
                      CrashCase{"unknown-address", SIGSEGV, crash::kAccessViolation, "Unknown"},
                      CrashCase{"bus", SIGBUS, crash::kAccessViolation, "platform_crash_test"},
                      CrashCase{"ill", SIGILL, crash::kIllegalInstruction, "platform_crash_test"},
                      CrashCase{"fpe", SIGFPE, crash::kIntegerDivideByZero, "platform_crash_test"},
                      CrashCase{"abort", SIGABRT, crash::kStackBufferOverrun, nullptr},
                      CrashCase{"sent", SIGSEGV, crash::kAccessViolation, nullptr},
                      // The crash thread never takes a crash signal, even one sent as it starts.
                      CrashCase{"sent-while-starting", SIGSEGV, crash::kAccessViolation, nullptr},
                      // An uncaught exception: reported once, though terminate's abort raises SIGABRT.
                      CrashCase{"terminate", SIGABRT, crash::kCppException, "libstdc++.so.6"},
                      CrashCase{"terminate-thread", SIGABRT, crash::kCppException, "libstdc++.so.6"},
                      // Two threads crash together: one report, the other waits for it.
                      CrashCase{"two-threads", SIGSEGV, crash::kAccessViolation, "platform_crash_test"}),
    [](const ::testing::TestParamInfo<CrashCase>& info) {
      std::string name = info.param.mode;
      for (char& ch : name) {
        if (ch == '-') ch = '_';
      }
      return name;
    });

TEST(CrashCatcher, ACrashInTheFilterEndsTheProcessWithoutLooping) {
  const ChildResult r = RunChild("filter-crash");
  EXPECT_EQ(r.exit_code, 128u + SIGSEGV);
  EXPECT_EQ(r.records.size(), 1u) << "the filter ran once";
  EXPECT_LT(r.took, std::chrono::seconds(30));
}

TEST(CrashCatcher, AFilterThatHangsIsCutOffAtTheBound) {
  const ChildResult r = RunChild("filter-hang");
  EXPECT_EQ(r.exit_code, 128u + SIGSEGV);
  EXPECT_EQ(r.records.size(), 1u);
  EXPECT_GE(r.took, kHangBound);
  EXPECT_LT(r.took, std::chrono::seconds(30)) << "the 60 s filter was not waited for";
}

TEST(CrashCatcher, ExceptionCodeOfSignal) {
  // Only the distance between the fault and the stack pointer counts.
  const uintptr_t sp = 0x7ffd12340000;
  const auto at = [](uintptr_t a) { return reinterpret_cast<const void*>(a); };
  struct Case {
    int signal;
    const void* fault;
    const void* stack_pointer;
    uint32_t code;
  } cases[] = {
      {SIGSEGV, nullptr, at(sp), crash::kAccessViolation},  // a signal sent: no fault address
      {SIGSEGV, at(8), at(sp), crash::kAccessViolation},
      {SIGSEGV, at(sp - 8), at(sp), crash::kStackOverflow},     // a push below the stack pointer
      {SIGSEGV, at(sp + 4096), at(sp), crash::kStackOverflow},  // a probe inside a new large frame
      {SIGSEGV, at(sp - 64 * 1024), at(sp), crash::kAccessViolation},  // far from the stack pointer
      {SIGSEGV, at(sp - 8), nullptr, crash::kAccessViolation},
      {SIGBUS, at(sp - 8), at(sp), crash::kAccessViolation},
      {SIGILL, nullptr, at(sp), crash::kIllegalInstruction},
      {SIGFPE, nullptr, at(sp), crash::kIntegerDivideByZero},
      {SIGABRT, nullptr, at(sp), crash::kStackBufferOverrun},
      {SIGTERM, nullptr, at(sp), 0u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crash::ExceptionCodeOfSignal(c.signal, c.fault, c.stack_pointer), c.code)
        << c.signal << " " << c.fault;
  }
}

TEST(CrashCatcher, FindModule) {
  std::string path;
  const void* base = nullptr;
  ASSERT_TRUE(crash::FindModule(reinterpret_cast<const void*>(&RecordingFilter), &path, &base));
  EXPECT_EQ(fs::path(path).filename(), "platform_crash_test");
  EXPECT_NE(base, nullptr);
  EXPECT_LT(base, reinterpret_cast<const void*>(&RecordingFilter));

  ASSERT_TRUE(crash::FindModule(reinterpret_cast<const void*>(&::getpid), &path, &base));
  EXPECT_EQ(fs::path(path).filename(), "libc.so.6");

  for (const void* outside : {static_cast<const void*>(nullptr), reinterpret_cast<const void*>(0x1234)}) {
    path = "unchanged";
    EXPECT_FALSE(crash::FindModule(outside, &path, &base));
    EXPECT_EQ(path, "unchanged");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "child") == 0) return ChildMain(argv[2], argv[3]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
