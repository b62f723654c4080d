/*
 * Exercises NamedMutex within one process and across child processes. The fixture launches the
 * process probe with PN_PROBE_* settings, waits for the JSON record it writes, and passes back the
 * outcome it reports. The tests check several things: a mutex exists while any handle is open,
 * ownership moves only through Wait and Release, and names map to lock files under the machine
 * state folder. They also cover what other processes see after a holder is killed or exits. gtest
 * builds a fresh fixture for each test, so every test gets its own ScopedMachine and TempDir.
 */
#include "platform/sync/named_mutex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <fstream>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>
#include <thread>

#include "platform/machine/machine.h"
#include "platform/process/process.h"
#include "platform/text/text.h"
#include "tests/peers/process_probe/probe_client.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/scoped_env.h"

namespace platform::sync {
namespace {

namespace fs = std::filesystem;
using Status = NamedMutex::Status;
using std::chrono::milliseconds;

class NamedMutexTest : public ::testing::Test {
 protected:
  // Starts the probe with `env` (PN_PROBE_* settings besides PN_PROBE_OUT); returns once it
  // wrote its record, which lands in *record.
  process::Process StartProbe(std::vector<std::string> env, nlohmann::json* record) {
    // holders_ makes each probe's output file unique within a test (probe1.json, probe2.json, …),
    // so a later probe never finds an earlier probe's record.
    fs::path out = temp_.path() / ("probe" + std::to_string(++holders_) + ".json");
    process::StartOptions options;
    // The output path is added here rather than by callers, so every probe writes to the file this
    // method reads.
    env.push_back("PN_PROBE_OUT=" + out.string());
    options.extra_env = env;
    process::StartResult r = test_support::StartChild(text::Utf8ToWide(probe::ProbePath().string()), {}, options);
    EXPECT_TRUE(r.process) << r.error;
    // If no record arrives, the test fails but *record keeps whatever it held before.
    auto rec = probe::ReadRecord(out);
    EXPECT_TRUE(rec);
    if (rec) *record = *rec;
    return std::move(*r.process);
  }

  // Starts the probe holding `name` for `hold_ms`; returns once it reported.
  process::Process StartHolder(const std::string& name, int hold_ms, std::string* outcome) {
    nlohmann::json rec;
    // hold_ms becomes PN_PROBE_SLEEP_MS, which is how long the probe keeps its handle before
    // exiting.
    process::Process p = StartProbe({"PN_PROBE_MUTEX=" + name, "PN_PROBE_SLEEP_MS=" + std::to_string(hold_ms)}, &rec);
    // *outcome is left unchanged when the record has no "mutex" field; the tests expect "created"
    // or "exists".
    if (rec.contains("mutex")) *outcome = rec["mutex"].get<std::string>();
    return p;
  }

  test_support::ScopedMachine machine_;
  test_support::TempDir temp_;
  // Counts probes started by this fixture; used only for naming output files.
  int holders_ = 0;
};

// A second handle keeps the mutex in existence after the first closes; it does not own it.
TEST_F(NamedMutexTest, ExistsWhileAnyHandleIsOpen) {
  auto first = NamedMutex::Create("Global\\PlaynookInstaller.exe");
  ASSERT_EQ(first.status, Status::kCreated);
  ASSERT_TRUE(first.mutex);
  EXPECT_TRUE(first.mutex->owned());
  EXPECT_EQ(first.mutex->name(), "Global\\PlaynookInstaller.exe");
  // A Create on an existing name reports kAlreadyExists and hands back a handle that does not own
  // the mutex.
  auto second = NamedMutex::Create("Global\\PlaynookInstaller.exe");
  EXPECT_EQ(second.status, Status::kAlreadyExists);
  ASSERT_TRUE(second.mutex);
  EXPECT_FALSE(second.mutex->owned());
  EXPECT_EQ(NamedMutex::IsHeld("Global\\PlaynookInstaller.exe"), std::optional<bool>(true));

  // IsHeld reports existence, not ownership: with the owner closed, the unowned second handle
  // still keeps it true.
  first.mutex.reset();
  EXPECT_EQ(NamedMutex::IsHeld("Global\\PlaynookInstaller.exe"), std::optional<bool>(true));
  EXPECT_EQ(NamedMutex::Create("Global\\PlaynookInstaller.exe").status, Status::kAlreadyExists);
  // Closed by its owner, not abandoned.
  EXPECT_EQ(second.mutex->Wait(milliseconds(0)), NamedMutex::WaitResult::kAcquired);

  // Closing the last handle removes the lock file, so IsHeld turns false and the next Create
  // reports kCreated again.
  second.mutex.reset();
  EXPECT_EQ(NamedMutex::IsHeld("Global\\PlaynookInstaller.exe"), std::optional<bool>(false));
  EXPECT_FALSE(fs::exists(NamedMutex::LockFilePath("Global\\PlaynookInstaller.exe")));
  EXPECT_EQ(NamedMutex::Create("Global\\PlaynookInstaller.exe").status, Status::kCreated);
  // A name never created reads as false, not as nullopt.
  EXPECT_EQ(NamedMutex::IsHeld("Global\\never-made"), std::optional<bool>(false));
}

// Ownership passes between handles by Wait and Release; Create never takes an existing one.
TEST_F(NamedMutexTest, OwnershipIsSeparateFromExistence) {
  auto a = NamedMutex::Create("Local\\own");
  // Passing true does not make b the owner, because the mutex already exists and a holds it.
  auto b = NamedMutex::Create("Local\\own", true);
  ASSERT_TRUE(a.mutex && b.mutex);
  EXPECT_TRUE(a.mutex->owned());
  EXPECT_FALSE(b.mutex->owned());
  // Release succeeds only for the owning handle; a's second Release fails because it no longer
  // owns the mutex.
  EXPECT_FALSE(b.mutex->Release());  // not the owner
  EXPECT_EQ(b.mutex->Wait(milliseconds(30)), NamedMutex::WaitResult::kTimeout);
  EXPECT_TRUE(a.mutex->Release());
  EXPECT_FALSE(a.mutex->Release());
  EXPECT_EQ(b.mutex->Wait(milliseconds(30)), NamedMutex::WaitResult::kAcquired);
  EXPECT_EQ(b.mutex->Wait(milliseconds(30)), NamedMutex::WaitResult::kAcquired);  // owns already
  EXPECT_EQ(a.mutex->Wait(milliseconds(30)), NamedMutex::WaitResult::kTimeout);

  // Created with false, it exists but has no owner, so Acquire through another handle succeeds at
  // once.
  auto unowned = NamedMutex::Create("Local\\unowned", false);
  ASSERT_EQ(unowned.status, Status::kCreated);
  EXPECT_FALSE(unowned.mutex->owned());
  EXPECT_TRUE(NamedMutex::Acquire("Local\\unowned", milliseconds(30)));
}

TEST_F(NamedMutexTest, NamespacesAreSeparate) {
  auto global = NamedMutex::Create("Global\\m");
  auto local = NamedMutex::Create("Local\\m");
  EXPECT_EQ(global.status, Status::kCreated);
  EXPECT_EQ(local.status, Status::kCreated);
  // An unprefixed name lands in the Local namespace.
  EXPECT_EQ(NamedMutex::Create("m").status, Status::kAlreadyExists);          // same as Local\m
  EXPECT_EQ(NamedMutex::Create("global\\m").status, Status::kAlreadyExists);  // prefix without case
  EXPECT_EQ(NamedMutex::Create("Global\\M").status, Status::kCreated);        // names keep case
}

TEST_F(NamedMutexTest, NameTextNeverLeavesItsFolder) {
  const fs::path global_dir = machine::MachineStateDir("objects") / "Global";
  // Both long names exceed 255 bytes and differ only in their last character, so they still need
  // distinct lock file names.
  const std::string long_name(5000, 'x');
  // The nul-byte name is built with an explicit length of 15 so the nul and "byte" stay in the
  // string.
  const std::string names[] = {
      "Global\\..",          "Global\\.",           "Global\\../../escape", "Global\\a/b",
      "Global\\a%2Fb",       "Global\\a\\b",        "Global\\",             "Global\\墨帆",
      std::string("Global\\nul\0byte", 15), "Global\\" + long_name, "Global\\" + long_name + "y",
  };
  std::vector<std::unique_ptr<NamedMutex>> held;
  std::set<fs::path> files;
  for (const auto& name : names) {
    fs::path file = NamedMutex::LockFilePath(name);
    // The size is logged instead of the name, since names hold a nul or thousands of characters.
    EXPECT_EQ(file.parent_path(), global_dir) << name.size();
    EXPECT_LE(file.filename().string().size(), 255u);
    auto r = NamedMutex::Create(name);
    ASSERT_EQ(r.status, Status::kCreated) << name.size() << " errno " << r.error;
    // Each handle stays open, so if two names mapped to one file the second Create would report
    // kAlreadyExists and fail the assert.
    held.push_back(std::move(r.mutex));
    files.insert(file);
  }
  EXPECT_EQ(files.size(), std::size(names));  // every name its own file
  // This is where "../../escape" would end up if name text were used as a path.
  EXPECT_FALSE(fs::exists(machine::MachineStateDir("objects").parent_path() / "escape"));
}

TEST_F(NamedMutexTest, FilesBelongToSessionUserOnly) {
  auto r = NamedMutex::Create("Global\\perm");
  ASSERT_EQ(r.status, Status::kCreated);
  struct stat st {};
  ASSERT_EQ(::stat(NamedMutex::LockFilePath("Global\\perm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, machine::UserId());
  ASSERT_EQ(::stat(NamedMutex::LockFilePath("Global\\perm").parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Only when run as root, since the probe of SUDO_UID/SUDO_GID handling needs it.
  if (geteuid() == 0) {
    // Elevated with an invoking user: that user owns the objects.
    auto local = [] {
      // The environment is overridden only for the duration of the lambda, so the asserts below
      // run with it restored.
      const test_support::ScopedEnv uid("SUDO_UID", "65534");
      const test_support::ScopedEnv gid("SUDO_GID", "65534");
      return NamedMutex::Create("Local\\perm");
    }();
    ASSERT_EQ(local.status, Status::kCreated);
    // Local objects of user 65534 go in Local-65534, with the name plus ".lock" as the file.
    fs::path file = machine::MachineStateDir("objects") / "Local-65534" / "perm.lock";
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST_F(NamedMutexTest, PlantedLinkIsNotFollowed) {
  fs::path target = temp_.path() / "victim";
  // Four bytes; the final size check shows the target was not written through the link.
  std::ofstream(target) << "keep";
  fs::path file = NamedMutex::LockFilePath("Global\\planted");
  fs::create_directories(file.parent_path());
  fs::create_symlink(target, file);
  auto r = NamedMutex::Create("Global\\planted");
  EXPECT_EQ(r.status, Status::kError);
  EXPECT_NE(r.error, 0);
  // nullopt means the state could not be determined, which is distinct from false.
  EXPECT_EQ(NamedMutex::IsHeld("Global\\planted"), std::nullopt);
  EXPECT_FALSE(NamedMutex::Acquire("Global\\planted", milliseconds(10)));
  EXPECT_EQ(fs::file_size(target), 4u);
}

TEST_F(NamedMutexTest, OtherProcessesSeeTheHolderUntilItDies) {
  std::string outcome;
  // The 60000 ms hold keeps the holder alive until this test terminates it.
  process::Process holder = StartHolder("Global\\CobbletInstaller.exe_is_installing", 60000, &outcome);
  EXPECT_EQ(outcome, "created");
  EXPECT_EQ(NamedMutex::Create("Global\\CobbletInstaller.exe_is_installing").status,
            Status::kAlreadyExists);
  EXPECT_EQ(NamedMutex::IsHeld("Global\\CobbletInstaller.exe_is_installing"), std::optional<bool>(true));
  EXPECT_FALSE(NamedMutex::Acquire("Global\\CobbletInstaller.exe_is_installing", milliseconds(50)));

  // Killed while holding the only handle: the mutex is gone.
  holder.Terminate(1);
  // Waiting makes sure the process is gone before IsHeld is checked.
  holder.Wait(std::nullopt);
  EXPECT_EQ(NamedMutex::IsHeld("Global\\CobbletInstaller.exe_is_installing"), std::optional<bool>(false));
  auto after = NamedMutex::Create("Global\\CobbletInstaller.exe_is_installing");
  EXPECT_EQ(after.status, Status::kCreated);

  // ... and now a child sees ours.
  std::string child_outcome;
  // With a hold of 0 the probe exits right after reporting; it finds the mutex that `after` keeps
  // open.
  process::Process probe = StartHolder("Global\\CobbletInstaller.exe_is_installing", 0, &child_outcome);
  probe.Wait(std::nullopt);
  EXPECT_EQ(child_outcome, "exists");
}

// The process that made and owns the mutex ends while this one holds a second handle: the
// mutex lives on, this handle can own it (abandoned when the owner died owning it), and a
// process started afterwards finds it.
TEST_F(NamedMutexTest, OutlivesItsMakerInAnotherProcess) {
  // Only "killed owning" yields kAbandoned; a maker that exits normally while owning leaves a
  // plain kAcquired.
  struct Case {
    const char* name;
    bool release_first;  // the maker gives ownership up before it ends
    bool killed;         // SIGKILL rather than a normal exit
    NamedMutex::WaitResult expected;
  } cases[] = {
      {"killed owning", false, true, NamedMutex::WaitResult::kAbandoned},
      {"killed after release", true, true, NamedMutex::WaitResult::kAcquired},
      {"exits owning", false, false, NamedMutex::WaitResult::kAcquired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own name so no handle from an earlier case affects it.
    const std::string name = std::string("Global\\cobblet_ipc_inited_") + c.name;
    nlohmann::json rec;
    // Killed makers sleep long enough to still be running when terminated; the exiting maker
    // sleeps 200 ms and then ends on its own.
    std::vector<std::string> env = {"PN_PROBE_MUTEX=" + name, "PN_PROBE_SLEEP_MS=" + std::string(c.killed ? "60000" : "200")};
    if (c.release_first) env.push_back("PN_PROBE_RELEASE=1");
    process::Process maker = StartProbe(env, &rec);
    ASSERT_EQ(rec["mutex"], "created");
    auto mine = NamedMutex::Create(name);
    ASSERT_EQ(mine.status, Status::kAlreadyExists);
    ASSERT_FALSE(mine.mutex->owned());
    if (c.killed) maker.Terminate(1);
    maker.Wait(std::nullopt);

    EXPECT_EQ(NamedMutex::IsHeld(name), std::optional<bool>(true));
    EXPECT_EQ(mine.mutex->Wait(milliseconds(5000)), c.expected);
    // A 0 ms Wait succeeds because this handle already owns the mutex.
    EXPECT_EQ(mine.mutex->Wait(milliseconds(0)), NamedMutex::WaitResult::kAcquired);

    // A later process finds it and cannot own it while this one does; once released it can.
    nlohmann::json late;
    // This probe waits only 50 ms while we own the mutex, so it must report a timeout.
    process::Process blocked = StartProbe({"PN_PROBE_MUTEX=" + name, "PN_PROBE_WAIT_MS=50"}, &late);
    blocked.Wait(std::nullopt);
    EXPECT_EQ(late["mutex"], "exists");
    EXPECT_EQ(late["wait"], "timeout");
    ASSERT_TRUE(mine.mutex->Release());
    // Reuses `late`, whose fields are overwritten by the new record.
    process::Process taker = StartProbe({"PN_PROBE_MUTEX=" + name, "PN_PROBE_WAIT_MS=5000"}, &late);
    taker.Wait(std::nullopt);
    EXPECT_EQ(late["wait"], "acquired");
  }
}

// Another process looking, over and over, whether the mutex exists never makes a create of
// it report "already exists".
TEST_F(NamedMutexTest, ProbesNeverDisturbCreate) {
  const std::string name = "Local\\probed";
  nlohmann::json rec;
  // The prober polls for 3000 ms, outlasting the 1500 ms create loop, so it is still running at
  // the check below.
  process::Process prober = StartProbe({"PN_PROBE_POLL=" + name, "PN_PROBE_SLEEP_MS=3000"}, &rec);
  std::atomic<bool> stop{false};
  // A second prober runs in this process at the same time, polling with IsHeld.
  std::thread local_prober([&] {
    while (!stop.load()) NamedMutex::IsHeld(name);
  });
  int created = 0, other = 0;
  auto end = std::chrono::steady_clock::now() + milliseconds(1500);
  while (std::chrono::steady_clock::now() < end) {
    // The result is destroyed at the end of each iteration, closing the only handle, so every
    // Create should find the name free.
    auto r = NamedMutex::Create(name);
    (r.status == Status::kCreated ? created : other)++;
  }
  stop = true;
  local_prober.join();
  EXPECT_TRUE(prober.IsRunning());  // it probed all along
  prober.Terminate(1);
  prober.Wait(std::nullopt);
  // More than 100 creates gives the probers many chances to overlap with a create.
  EXPECT_GT(created, 100);
  EXPECT_EQ(other, 0) << "of " << created + other << " creates";
}

TEST_F(NamedMutexTest, AcquireWaitsForTheHolderToLetGo) {
  std::string outcome;
  process::Process holder = StartHolder("Local\\wait", 300, &outcome);
  ASSERT_EQ(outcome, "created");
  auto t0 = std::chrono::steady_clock::now();
  // The holder lets go after about 300 ms; the 15 s bound shows Acquire returned once the mutex
  // was free, not at its 20000 ms limit.
  auto m = NamedMutex::Acquire("Local\\wait", milliseconds(20000));
  ASSERT_TRUE(m);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
  // m owns the mutex now, so a fresh Create finds it existing.
  EXPECT_EQ(NamedMutex::Create("Local\\wait").status, Status::kAlreadyExists);
  holder.Wait(std::nullopt);

  std::string outcome2;
  process::Process holder2 = StartHolder("Local\\wait2", 300, &outcome2);
  ASSERT_EQ(outcome2, "created");
  // nullopt waits without a time limit.
  EXPECT_TRUE(NamedMutex::Acquire("Local\\wait2", std::nullopt));  // no time-out
  holder2.Wait(std::nullopt);
}

}  // namespace
}  // namespace platform::sync
