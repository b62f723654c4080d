#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "platform/shm/shared_memory.h"
#include "platform/shm/sync.h"
#include "platform/text/text.h"
#include "tests/platform/shm/mutex_object.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/scoped_machine.h"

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

// A SIGBUS that is not about a shared-memory object goes to the handler that was there before:
// none in a plain build, so the process ends by that signal; in a sanitizer build the
// sanitizer's, which reports the fault and ends the process with its own exit code.
TEST_F(ShmTest, OtherBusFaultsStillEndTheProcess) {
  platform::process::Process p = Run({L"map-and-bus", L"bus"});
  const std::uint32_t code = p.Wait(std::chrono::seconds(10));
#if defined(__SANITIZE_THREAD__)
  EXPECT_TRUE(code == 66u || code == 128u + SIGBUS) << code;
#elif defined(__SANITIZE_ADDRESS__)
  EXPECT_TRUE(code == 1u || code == 128u + SIGBUS) << code;
#else
  EXPECT_EQ(code, 128u + SIGBUS);
#endif
  EXPECT_EQ(platform::shm::RemoveUnheldObjects(), 1);  // what it held when it died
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
