#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "platform/shm/shared_memory.h"
#include "platform/shm/sync.h"
#include "platform/text/text.h"
#include "tests/platform/shm/mutex_object.h"
#include "tests/platform/shm/toucher.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/shm_faults.h"
#include "tests/support/wait_for.h"

namespace {

using platform::shm::LockResult;
using platform::shm::SharedMemory;

// The machine's end removes what a killed holder left and fails a test that leaves an object held.
class ShmTest : public ::testing::Test {
 protected:
  platform::process::Process Run(const std::vector<std::wstring>& args) {
    auto started = test_support::StartChild(std::filesystem::path(SHM_HOLDER_PATH).wstring(), args);
    EXPECT_TRUE(started.process.has_value()) << started.error;
    return std::move(*started.process);
  }

  test_support::ScopedMachine machine_;
};

TEST_F(ShmTest, NewObjectIsZeroFilledAndSharedBetweenHolders) {
  SharedMemory a, b;
  ASSERT_TRUE(a.Open("obj", 100, true));
  EXPECT_TRUE(a.created());
  EXPECT_EQ(a.object_size(), 100u);
  EXPECT_EQ(a.size() % 4096, 0u);
  auto* p = static_cast<unsigned char*>(a.data());
  for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0);
  p[7] = 42;
  // A smaller request gets the existing object with its size.
  ASSERT_TRUE(b.Open("obj", 10, true));
  EXPECT_FALSE(b.created());
  EXPECT_EQ(b.object_size(), 100u);
  EXPECT_EQ(static_cast<unsigned char*>(b.data())[7], 42);
  // A larger one is refused: the object cannot hold what the caller would write.
  SharedMemory c;
  EXPECT_FALSE(c.Open("obj", 5000, true));
  EXPECT_NE(c.error(), 0);
}

TEST_F(ShmTest, NamespacesAndMachinesAreApart) {
  SharedMemory g, l;
  ASSERT_TRUE(g.Open("same", 8, true));
  ASSERT_TRUE(l.Open("same", 8, false));
  EXPECT_NE(g.native_name(), l.native_name());
  static_cast<char*>(g.data())[0] = 1;
  EXPECT_EQ(static_cast<char*>(l.data())[0], 0);
  std::string here = platform::shm::NativeName("same", true);
  {
    test_support::ScopedMachine other;
    EXPECT_NE(platform::shm::NativeName("same", true), here);
  }
}

TEST_F(ShmTest, NamesAreEscapedAndBounded) {
  std::string n = platform::shm::NativeName("a/../b%c", true);
  EXPECT_EQ(n.find('/', 1), std::string::npos);
  EXPECT_NE(n.find("a%2f..%2fb%25c"), std::string::npos);
  std::string long_a = platform::shm::NativeName(std::string(400, 'a'), true);
  std::string long_b = platform::shm::NativeName(std::string(399, 'a') + "b", true);
  EXPECT_LT(long_a.size(), 255u);
  EXPECT_NE(long_a, long_b);
  SharedMemory m;
  EXPECT_TRUE(m.Open(std::string(400, 'x'), 8, true));
  EXPECT_FALSE(SharedMemory().Open("", 8, true));
}

TEST_F(ShmTest, ObjectsBelongToTheSessionUserOnly) {
  SharedMemory m;
  ASSERT_TRUE(m.Open("private", 8, true));
  auto perms = std::filesystem::status("/dev/shm" + m.native_name()).permissions();
  using std::filesystem::perms;
  EXPECT_EQ(perms & (perms::group_all | perms::others_all), perms::none);
  EXPECT_NE(perms & perms::owner_read, perms::none);
}

TEST_F(ShmTest, LastCloserRemovesTheName) {
  auto a = std::make_unique<SharedMemory>();
  auto b = std::make_unique<SharedMemory>();
  ASSERT_TRUE(a->Open("life", 8, true));
  ASSERT_TRUE(b->Open("life", 8, true));
  a.reset();
  EXPECT_EQ(platform::shm::ListMachineObjects().size(), 1u);
  EXPECT_TRUE(platform::shm::IsHeld("life", true));
  b.reset();
  EXPECT_TRUE(platform::shm::ListMachineObjects().empty());
  EXPECT_FALSE(platform::shm::IsHeld("life", true));
}

TEST_F(ShmTest, ObjectOfAKilledHolderGoesWithTheLastSurvivor) {
  SharedMemory survivor;
  ASSERT_TRUE(survivor.Open("crash", 64, true));
  platform::process::Process p = Run({L"hold", L"crash", L"64", L"9", L"60000"});
  // Wait for the holder's byte, then kill it.
  auto* bytes = static_cast<volatile unsigned char*>(survivor.data());
  for (int i = 0; i < 500 && bytes[0] != 9; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(bytes[0], 9);
  ASSERT_TRUE(p.Terminate(9));
  p.Wait(std::chrono::seconds(5));
  EXPECT_EQ(platform::shm::ListMachineObjects().size(), 1u);
  survivor.Close();
  EXPECT_TRUE(platform::shm::ListMachineObjects().empty());
}

// A process that keeps the object's lock (as a last closer does for a moment while it removes
// the name) holds up an Open only for its bound; once the lock goes, the Open goes through.
TEST_F(ShmTest, OpenWaitsForALockHeldByAnotherHolderOnlyForItsBound) {
  const std::string native = platform::shm::NativeName("locked", true);
  const int raw = ::shm_open(native.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(raw, 0);
  ASSERT_EQ(::ftruncate(raw, 64), 0);
  ASSERT_EQ(::flock(raw, LOCK_EX), 0);  // another open of the object: as another process's

  SharedMemory m;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(m.Open("locked", 64, true));
  const auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(m.error(), ETIMEDOUT);
  EXPECT_GE(spent, std::chrono::milliseconds(1900));
  EXPECT_LT(spent, std::chrono::seconds(10));

  std::thread release([raw] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::flock(raw, LOCK_UN);
  });
  EXPECT_TRUE(m.Open("locked", 64, true)) << m.error();
  EXPECT_FALSE(m.created());
  release.join();
  ::close(raw);
  m.Close();
}

off_t ObjectSize(const SharedMemory& m) {
  struct stat st {};
  return ::stat(("/dev/shm" + m.native_name()).c_str(), &st) == 0 ? st.st_size : -1;
}

// Another process of the user truncates an object under a holder: a touch past the new end
// must not end the holder, and the object comes back whole for the processes that open it later.
TEST_F(ShmTest, ShrunkObjectIsGrownBackInsteadOfFaulting) {
  struct Case {
    const char* name;
    off_t shrink_to;
    bool touch;  // touch the lost page (else the holder's size check finds it)
  } cases[] = {{"to_nothing_touched", 0, true}, {"to_a_page_touched", 4096, true}, {"to_a_page_checked", 4096, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedMemory m;
    ASSERT_TRUE(m.Open(c.name, 3 * 4096, true));
    auto* bytes = static_cast<volatile unsigned char*>(m.data());
    bytes[0] = 1;
    bytes[2 * 4096] = 2;
    const int fd = ::shm_open(m.native_name().c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, c.shrink_to), 0);
    ::close(fd);
    if (c.touch) {
      EXPECT_EQ(bytes[2 * 4096], 0);  // read as zeros, no SIGBUS
      bytes[2 * 4096] = 3;            // and written, shared again
    } else {
      EXPECT_TRUE(m.RepairIfShrunk());
      EXPECT_FALSE(m.RepairIfShrunk());
    }
    EXPECT_EQ(m.repairs(), 1u);
    EXPECT_EQ(ObjectSize(m), 3 * 4096);
    EXPECT_EQ(bytes[0], c.shrink_to > 0 ? 1 : 0);
    platform::process::Process holder = Run({L"hold", platform::text::Utf8ToWide(c.name), L"12288", L"9", L"0"});
    EXPECT_EQ(holder.Wait(std::chrono::seconds(10)), 0u);  // 3: the object was too small to open
    EXPECT_EQ(bytes[0], 9);
    if (c.touch) {
      EXPECT_EQ(bytes[2 * 4096], 3);
    }
  }
}

// A process ended by a bus fault outside shared memory: by the signal in a plain build; in a
// sanitizer build its handler may come first, report the fault and end with its own exit code.
void ExpectEndedByBusFault(std::uint32_t code) {
#if defined(__SANITIZE_THREAD__)
  EXPECT_TRUE(code == 66u || code == 128u + SIGBUS) << code;
#elif defined(__SANITIZE_ADDRESS__)
  EXPECT_TRUE(code == 1u || code == 128u + SIGBUS) << code;
#else
  EXPECT_EQ(code, 128u + SIGBUS);
#endif
}

// A SIGBUS that is not about a shared-memory object goes to the handler that was there before:
// none in a plain build, so the process ends by that signal.
TEST_F(ShmTest, OtherBusFaultsStillEndTheProcess) {
  platform::process::Process p = Run({L"map-and-bus", L"bus"});
  ExpectEndedByBusFault(p.Wait(std::chrono::seconds(10)));
  EXPECT_EQ(platform::shm::RemoveUnheldObjects(), 1);  // what it held when it died
}

// Two parties (threads of this process, or processes) touch one object that is truncated every
// millisecond, until each repaired its mapping many times: whoever grew it back first, every
// party stays on the shared object, and bytes written afterwards reach the other holders.
TEST_F(ShmTest, PartiesFaultingTogetherStayOnTheSharedObject) {
  struct Case {
    const char* name;
    bool processes;
  } cases[] = {{"two_threads", false}, {"two_processes", true}};
  constexpr std::uint32_t kRepairs = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedMemory object, status_memory;
    ASSERT_TRUE(object.Open(c.name, kTouchedBytes, true));
    ASSERT_TRUE(status_memory.Open(std::string(c.name) + ".status", sizeof(TouchStatus), true));
    auto* status = static_cast<TouchStatus*>(status_memory.data());
    std::vector<platform::process::Process> children;
    std::vector<std::thread> threads;
    std::atomic<int> thread_results[2] = {-1, -1};
    for (int id = 0; id < 2; ++id) {
      if (c.processes) {
        children.push_back(Run({L"touch", platform::text::Utf8ToWide(c.name), std::to_wstring(id)}));
      } else {
        threads.emplace_back([&, id] {
          SharedMemory own;  // the process's one mapping of the object
          thread_results[id] = own.Open(c.name, kTouchedBytes, true) ? Touch(own, status, id) : 3;
        });
      }
    }
    EXPECT_TRUE(test_support::WaitFor([&] { return status->ready[0] && status->ready[1]; }));
    const int fd = ::shm_open(object.native_name().c_str(), O_RDWR, 0);
    EXPECT_GE(fd, 0);
    int truncations = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((truncations < 200 || status->repairs[0] < kRepairs || status->repairs[1] < kRepairs) &&
           std::chrono::steady_clock::now() < end) {
      EXPECT_EQ(::ftruncate(fd, 0), 0);
      ++truncations;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fd);
    status->stop = 1;
    for (std::thread& t : threads) t.join();
    for (int id = 0; id < 2; ++id) {
      const int result =
          c.processes ? static_cast<int>(children[id].Wait(std::chrono::seconds(30))) : thread_results[id].load();
      EXPECT_EQ(result, kTouchOk) << "party " << id << " (10: its mapping went private)";
      EXPECT_GE(status->repairs[id].load(), kRepairs) << "party " << id << " after " << truncations << " truncations";
    }
    auto* page = static_cast<volatile unsigned char*>(object.data()) + kTouchedPage;
    EXPECT_TRUE(test_support::MapsSharedObject(object.native_name()));
    EXPECT_EQ(page[64], AckOf(0));
    EXPECT_EQ(page[65], AckOf(1));
    page[100] = 0x5A;
    platform::process::Process reader = Run(
        {L"expect", platform::text::Utf8ToWide(c.name), std::to_wstring(kTouchedPage + 100), std::to_wstring(0x5A)});
    EXPECT_EQ(reader.Wait(std::chrono::seconds(10)), 0u);
  }
}

// Growing the object back refused for real (past a file size limit, as a full /dev/shm refuses
// it): the mapping takes private pages, the interrupted code's errno is kept, opening it again
// fails while there is no room, then shares the object again. See NoRoom in shm_holder.
TEST_F(ShmTest, ObjectThatCannotGrowBackLeavesPrivatePagesUntilReopened) {
  platform::process::Process p = Run({L"no-room", L"no_room"});
  EXPECT_EQ(p.Wait(std::chrono::seconds(10)), 0u);
}

// Whether SIGBUS waits, sent but not yet delivered, for process `pid`.
bool BusPending(std::uint32_t pid) {
  std::istringstream status(test_support::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0) continue;
    if ((std::stoull(line.substr(7), nullptr, 16) >> (SIGBUS - 1)) & 1) return true;
  }
  return false;
}

// A process that ignored SIGBUS before it opened shared memory: a SIGBUS sent to it is still
// ignored, while a bus fault outside shared memory still ends it (the kernel never lets a fault
// be ignored).
TEST_F(ShmTest, IgnoredBusSignalStaysIgnored) {
  SharedMemory m;
  ASSERT_TRUE(m.Open("ignored", 64, true));
  auto* bytes = static_cast<volatile unsigned char*>(m.data());
  platform::process::Process sent = Run({L"ignore-bus", L"ignored", L"sent"});
  ASSERT_TRUE(test_support::WaitFor([&] { return bytes[0] == 1; }));
  ASSERT_EQ(::kill(static_cast<pid_t>(sent.pid()), SIGBUS), 0);
  EXPECT_TRUE(test_support::WaitFor([&] { return !BusPending(sent.pid()); }));  // delivered
  bytes[1] = 1;
  EXPECT_EQ(sent.Wait(std::chrono::seconds(10)), 0u);
  platform::process::Process fault = Run({L"ignore-bus", L"ignored_fault", L"fault"});
  ExpectEndedByBusFault(fault.Wait(std::chrono::seconds(10)));
  platform::shm::RemoveUnheldObjects();  // what it held when it died
}

// The handler installed before the first object gets every SIGBUS that is not about shared
// memory, called as it asked: without SA_SIGINFO; with SA_SIGINFO and a mask; with SA_NODEFER;
// with SA_RESETHAND (a second signal then meets the default action). The crash handler, installed
// before the first object or after it (and then chained by the next one), reports the fault and
// ends the process by it, while a shrunk object is still repaired. See Chain in shm_holder.
TEST_F(ShmTest, OtherBusSignalsMeetThePreviousHandlerAsItAsked) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer delivers a sent signal itself, under a mask of its own";
#endif
  struct Case {
    const wchar_t* mode;
    std::uint32_t code;
    bool reported;
  } cases[] = {{L"plain", 0, false},
               {L"siginfo-masked", 0, false},
               {L"nodefer", 0, false},
               {L"resethand", 128 + SIGBUS, false},
               {L"crash-first", 128 + SIGBUS, true},
               {L"crash-after", 128 + SIGBUS, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::text::WideToUtf8(c.mode));
    test_support::TempDir dir;
    const std::filesystem::path record = dir.path() / "record";
    platform::process::Process p = Run({L"chain", L"chain", c.mode, record.wstring()});
    EXPECT_EQ(p.Wait(std::chrono::seconds(30)), c.code);
    EXPECT_EQ(test_support::ReadFile(record), c.reported ? "signal=" + std::to_string(SIGBUS) + "\n" : "");
    platform::shm::RemoveUnheldObjects();  // what it held when it died
  }
}

TEST_F(ShmTest, LeftoverOfDeadProcessesStartsAfresh) {
  platform::process::Process p = Run({L"hold", L"leftover", L"64", L"7", L"60000"});
  for (int i = 0; i < 500 && !platform::shm::IsHeld("leftover", true); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(p.Terminate(9));
  p.Wait(std::chrono::seconds(5));
  // Nobody holds it now: the name is still there, but the next opener starts from zeros.
  EXPECT_EQ(platform::shm::ListMachineObjects().size(), 1u);
  SharedMemory m;
  ASSERT_TRUE(m.Open("leftover", 64, true));
  EXPECT_TRUE(m.created());
  EXPECT_EQ(static_cast<unsigned char*>(m.data())[0], 0);
}

TEST_F(ShmTest, UnheldLeftoversAreSwept) {
  platform::process::Process p = Run({L"hold", L"swept", L"64", L"7", L"60000"});
  for (int i = 0; i < 500 && !platform::shm::IsHeld("swept", true); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  SharedMemory held;
  ASSERT_TRUE(held.Open("kept", 8, true));
  EXPECT_EQ(platform::shm::RemoveUnheldObjects(), 0);
  ASSERT_TRUE(p.Terminate(9));
  p.Wait(std::chrono::seconds(5));
  EXPECT_EQ(platform::shm::ListMachineObjects().size(), 2u);
  EXPECT_EQ(platform::shm::RemoveUnheldObjects(), 1);
  EXPECT_EQ(platform::shm::ListMachineObjects().size(), 1u);
}

// A machine's end leaves /dev/shm as it found it: what a killed holder left goes; a program that
// still holds an object then fails the test, and the object's name goes all the same.
TEST_F(ShmTest, AMachinesEndRemovesWhatAKilledHolderLeftAndFailsOnOneStillHeld) {
  const auto gone = [](const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      if (std::filesystem::exists("/dev/shm/" + name)) return false;
    }
    return !names.empty();
  };
  std::vector<std::string> killed_names;
  {
    test_support::ScopedMachine machine;
    platform::process::Process killed = Run({L"hold", L"killed", L"64", L"7", L"60000"});
    for (int i = 0; i < 500 && !platform::shm::IsHeld("killed", true); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(killed.Terminate(9));
    killed.Wait(std::chrono::seconds(5));
    killed_names = platform::shm::ListMachineObjects();
    ASSERT_EQ(killed_names.size(), 1u) << "the killed holder left its object";
  }
  EXPECT_TRUE(gone(killed_names));

  std::optional<platform::process::Process> live;
  std::vector<std::string> live_names;
  const auto end_while_held = [&] {
    test_support::ScopedMachine machine;
    live = Run({L"hold", L"live", L"64", L"7", L"60000"});
    for (int i = 0; i < 500 && !platform::shm::IsHeld("live", true); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    live_names = platform::shm::ListMachineObjects();
  };
  EXPECT_NONFATAL_FAILURE(end_while_held(), "still held by another process");
  ASSERT_TRUE(live);
  live->Terminate(9);
  live->Wait(std::chrono::seconds(5));
  EXPECT_EQ(live_names.size(), 1u);
  EXPECT_TRUE(gone(live_names));
}

TEST_F(ShmTest, MutexAbandonedByKilledOwnerIsTakenOver) {
  SharedMemory m;
  ASSERT_TRUE(m.Open("mutex", sizeof(MutexObject), true));
  auto* obj = static_cast<MutexObject*>(m.data());
  ASSERT_TRUE(platform::shm::InitOnce(&obj->init, [obj] { platform::shm::MutexInit(obj->mutex); }));
  platform::process::Process p = Run({L"lock-and-die", L"mutex"});
  p.Wait(std::chrono::seconds(10));
  EXPECT_EQ(platform::shm::MutexLock(obj->mutex, 5000), LockResult::kAbandoned);
  EXPECT_TRUE(platform::shm::MutexUnlock(obj->mutex));
  EXPECT_EQ(platform::shm::MutexLock(obj->mutex, 5000), LockResult::kLocked);
  // Held by this thread: another thread times out, and may not unlock it.
  std::thread([obj] {
    EXPECT_EQ(platform::shm::MutexLock(obj->mutex, 50), LockResult::kTimeout);
#if !defined(__SANITIZE_THREAD__)  // the sanitizer reports the refused unlock itself
    EXPECT_FALSE(platform::shm::MutexUnlock(obj->mutex));
#endif
  }).join();
  EXPECT_TRUE(platform::shm::MutexUnlock(obj->mutex));
}

TEST_F(ShmTest, InitialisationOfADeadProcessIsTakenOver) {
  SharedMemory m;
  ASSERT_TRUE(m.Open("init", sizeof(MutexObject), true));
  platform::process::Process p = Run({L"init-and-die", L"init"});
  p.Wait(std::chrono::seconds(10));
  auto* obj = static_cast<MutexObject*>(m.data());
  ASSERT_NE(obj->init, 0u);  // the dead process had begun
  int runs = 0;
  EXPECT_TRUE(platform::shm::InitOnce(&obj->init, [&] { ++runs; }));
  EXPECT_TRUE(platform::shm::InitOnce(&obj->init, [&] { ++runs; }));
  EXPECT_EQ(runs, 1);
}

TEST_F(ShmTest, SemaphoreCountsPostsAndTimesOut) {
  SharedMemory m;
  ASSERT_TRUE(m.Open("sem", sizeof(MutexObject), true));
  auto* obj = static_cast<MutexObject*>(m.data());
  ASSERT_TRUE(platform::shm::SemaphoreInit(obj->sem, 0));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform::shm::SemaphoreWait(obj->sem, 50));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
  EXPECT_TRUE(platform::shm::SemaphorePost(obj->sem, 2));
  EXPECT_EQ(platform::shm::SemaphoreValue(obj->sem), 2);
  std::atomic<int> woken{0};
  std::thread t([&] { woken += platform::shm::SemaphoreWait(obj->sem, 1000); });
  EXPECT_TRUE(platform::shm::SemaphoreWait(obj->sem, 1000));
  t.join();
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(platform::shm::SemaphoreValue(obj->sem), 0);
}

TEST_F(ShmTest, ProcessProbes) {
  EXPECT_TRUE(platform::shm::ProcessAlive(platform::shm::CurrentProcessId()));
  platform::process::Process p = Run({L"bad-command", L"x"});
  std::uint32_t pid = p.pid();
  p.Wait(std::chrono::seconds(10));
  EXPECT_FALSE(platform::shm::ProcessAlive(pid));
  EXPECT_FALSE(platform::shm::ProcessAlive(0));

  // Killed and not reaped yet: it still answers signals, yet it is gone.
  platform::process::Process killed = Run({L"hold", L"zombie", L"64", L"1", L"60000"});
  EXPECT_TRUE(platform::shm::ProcessAlive(killed.pid()));
  ASSERT_TRUE(killed.Terminate(9));
  auto is_zombie = [&] {
    return test_support::ReadFile("/proc/" + std::to_string(killed.pid()) + "/stat").find(") Z ") != std::string::npos;
  };
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!is_zombie() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(is_zombie());
  EXPECT_FALSE(platform::shm::ProcessAlive(killed.pid()));
  killed.Wait(std::chrono::seconds(10));
}

}  // namespace
