/*
 * Exercises the process helpers against a probe program copied into the test machine. The probe is
 * steered through PN_PROBE_* environment variables: how long to sleep, which exit code to return,
 * where to write a JSON record and which mutex to look for. ScopedEnv sets a variable only for its
 * scope, so each launch inherits just the settings active at that point. The tests cover finding
 * processes by name, launching and waiting, starting as another user, calling the system regsvr32,
 * named mutexes, CPU sampling, locale from the environment and a registry marker.
 */
#include "src/common/base/process_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/machine/known_folders.h"
#include "platform/machine/machine.h"
#include "platform/process/elevation.h"
#include "platform/process/process.h"
#include "platform/process/process_list.h"
#include "platform/text/text.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/mutex_util.h"
#include "src/common/base/registry_mark.h"
#include "src/common/base/registry_util.h"
#include "src/common/base/shell_util.h"
#include "tests/peers/process_probe/probe_client.h"
#include "tests/support/child_process.h"
#include "tests/support/patience.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/spin_cpu.h"
#include "tests/support/wait_for.h"

namespace base {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

using test_support::ScopedEnv;

// Each test gets a fresh ScopedMachine and a temporary folder.
class ProcessHelpersTest : public ::testing::Test {
 protected:
  // Copies the probe under the machine's C:\Probe with the given file name, and returns the
  // Windows-style path used to launch it.
  std::wstring InstallProbe(const std::string& name) {
    probe::CopyProbe(platform::machine::ToNativePath(L"C:\\Probe"), name);
    return L"C:\\Probe\\" + platform::text::Utf8ToWide(name);
  }
  test_support::ScopedMachine machine_;
  test_support::TempDir temp_;
};

TEST_F(ProcessHelpersTest, FindsAndOpensProcessesByName) {
  // The pid in the name keeps it unique, so no unrelated process matches.
  const std::string name = "PlaynookEmulator" + std::to_string(getpid()) + ".exe";
  std::wstring exe = InstallProbe(name);
  // Before launch nothing has this name, so IsProcessRunning returns 0. An empty name opens
  // nothing.
  EXPECT_EQ(IsProcessRunning(platform::text::Utf8ToWide(name)), 0u);
  EXPECT_TRUE(OpenProcessesByName(L"").empty());
  // The 60 s sleep keeps both probes alive through the checks. With a wait time of 0, each launch
  // returns while its probe keeps running.
  ScopedEnv sleep("PN_PROBE_SLEEP_MS", "60000");
  uint32_t code = 0;
  ASSERT_EQ(ShellExecuteAndWait(exe, L"", &code, false, L"", kSwShowNormal, 0), 0u);
  ASSERT_EQ(ShellExecuteAndWait(exe, L"", &code, false, L"", kSwShowNormal, 0), 0u);
  // The upper-cased name checks that matching ignores case.
  std::wstring upper = platform::text::ToUpper(platform::text::Utf8ToWide(name));
  std::vector<platform::process::Process> handles;
  // The probes may take a moment to show up, so the list is polled every 2 ms for up to 5 s until
  // both are found.
  test_support::WaitFor([&] { return (handles = OpenProcessesByName(upper)).size() >= 2; },
                        test_support::Patience(milliseconds(5000)), milliseconds(2));
  ASSERT_EQ(handles.size(), 2u);
  uint32_t first = IsProcessRunning(upper);
  // With two matches, the lower pid is the one reported.
  EXPECT_EQ(first, std::min(handles[0].pid(), handles[1].pid()));
  for (auto& h : handles) EXPECT_TRUE(h.Terminate(1));
  // Waiting for both probes to end lets the last check see no match.
  for (auto& h : handles) h.Wait(test_support::Patience(milliseconds(10000)));
  EXPECT_EQ(IsProcessRunning(upper), 0u);
}

TEST_F(ProcessHelpersTest, ShellExecuteWaitsAndReportsExitCodes) {
  std::wstring exe = InstallProbe("Setup.exe");
  uint32_t code = 12345;
  // An empty path fails with 2 and leaves the exit code untouched, so 12345 stays.
  EXPECT_EQ(ShellExecuteAndWait(L"", L"", &code, true, L"", kSwShowNormal, kInfiniteWait), 2u);
  EXPECT_EQ(code, 12345u);
  EXPECT_EQ(ShellExecuteAndWait(L"C:\\none.exe", L"", &code, true, L"", kSwShowNormal, kInfiniteWait), 2u);
  {
    ScopedEnv exit_code("PN_PROBE_EXIT", "3");
    // A return of 0 means the probe was launched and waited for; its exit code 3 comes back
    // through code. The NoUi form returns the exit code itself.
    EXPECT_EQ(ShellExecuteAndWait(exe, L"--a \"1\"", &code, true, L"", kSwShowNormal, kInfiniteWait), 0u);
    EXPECT_EQ(code, 3u);
    EXPECT_EQ(ShellExecuteAndWaitNoUi(exe, L"", L"C:\\Probe"), 3u);
    EXPECT_EQ(ShellExecuteAndWaitNoUi(L"", L"", L""), 2u);
  }
  ScopedEnv sleep("PN_PROBE_SLEEP_MS", "60000");
  const std::string name = "Sleepy" + std::to_string(getpid()) + ".exe";
  std::wstring sleepy = InstallProbe(name);
  // The probe sleeps far longer than the 50 ms wait, so the call still returns 0 and code holds
  // 259 rather than an exit code set by the probe.
  EXPECT_EQ(ShellExecuteAndWait(sleepy, L"", &code, true, L"", kSwHide, 50), 0u);
  EXPECT_EQ(code, 259u);
  // The sleeping probe was not waited out, so it is ended here.
  for (uint32_t pid : platform::process::FindProcessesByName(platform::text::Utf8ToWide(name))) {
    platform::process::TerminateProcessById(pid);
  }
}

TEST_F(ProcessHelpersTest, RestrictedStartDropsToTheInvokingUser) {
  uint32_t code = 0;
  // The argument checks run before the root check, so an empty or missing program fails with 2
  // even without privileges.
  EXPECT_EQ(CreateProcessRestricted(L"", L"", &code), 2u);
  EXPECT_EQ(CreateProcessRestricted(L"C:\\missing.exe", L"", &code), 2u);
  if (!platform::process::IsElevated()) GTEST_SKIP() << "needs root";
  fs::path shared = temp_.path() / "shared";
  fs::create_directories(shared);
  // The probe will run as the SUDO_UID user, so the temp folder must be traversable and the shared
  // folder writable for it to start and write its record.
  fs::permissions(temp_.path(), fs::perms(0755));
  fs::permissions(shared, fs::perms(0777));
  fs::path exe = probe::CopyProbe(shared, "Restricted.exe");
  fs::path out = shared / "rec.json";
  // SUDO_UID and SUDO_GID name the user to drop to. The record must show that uid, and "a b" must
  // arrive as one argument.
  ScopedEnv sudo("SUDO_UID", "65534"), gid("SUDO_GID", "65534"), rec("PN_PROBE_OUT", out.c_str()),
      exit_code("PN_PROBE_EXIT", "4");
  EXPECT_EQ(CreateProcessRestricted(platform::text::Utf8ToWide(exe.string()), L"--x \"a b\"", &code), 0u);
  EXPECT_EQ(code, 4u);
  auto r = probe::ReadRecord(out);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["uid"], 65534);
  EXPECT_EQ((*r)["argv"], nlohmann::json::array({"--x", "a b"}));
}

// regsvr32 of the system folder registers the DLL: its exit code comes back; without it nothing
// can start.
TEST_F(ProcessHelpersTest, ComServerIsRegisteredByTheSystemsRegsvr32) {
  // While the system folder has no regsvr32, nothing can start and kRegsvr32NotStarted is
  // returned.
  EXPECT_EQ(RegisterComServer(L"C:\\x.dll"), kRegsvr32NotStarted);
  const fs::path system = platform::machine::ToNativePath(
      platform::machine::GetKnownFolder(platform::machine::KnownFolder::kSystem, true));
  probe::CopyProbe(system, "regsvr32.exe");
  const fs::path out = temp_.path() / "regsvr32.json";
  ScopedEnv rec("PN_PROBE_OUT", out.c_str()), exit_code("PN_PROBE_EXIT", "5");
  // The path with a space must reach regsvr32 as one argument after /s, and the probe's exit code
  // 5 becomes the result.
  EXPECT_EQ(RegisterComServer(L"C:\\Program Files\\a b.dll"), 5u);
  auto r = probe::ReadRecord(out);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["argv"], nlohmann::json::array({"/s", "C:\\Program Files\\a b.dll"}));
}

TEST_F(ProcessHelpersTest, NamedMutexesExistOncePerName) {
  // CreateNamedMutex returns false when it makes the mutex and true when the name already exists.
  EXPECT_FALSE(CreateNamedMutex("CobbletInstaller.exe_is_installing", true));
  EXPECT_TRUE(CreateNamedMutex("CobbletInstaller.exe_is_installing", true));
  EXPECT_FALSE(CreateNamedMutex("CobbletInstaller.exe_is_installing", false));  // other namespace
  // Closing a name that was never made returns false.
  EXPECT_FALSE(CloseNamedMutex("never-made", true));

  // Another process sees it.
  fs::path out = temp_.path() / "child.json";
  {
    ScopedEnv rec("PN_PROBE_OUT", out.c_str()), m("PN_PROBE_MUTEX", "Global\\CobbletInstaller.exe_is_installing");
    uint32_t code = 0;
    ASSERT_EQ(ShellExecuteAndWait(platform::text::Utf8ToWide(probe::ProbePath().string()), L"", &code, true, L"",
                                  kSwHide, kInfiniteWait),
              0u);
  }
  auto r = probe::ReadRecord(out);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["mutex"], "exists");

  // A close succeeds only while a handle is held, so the second close is false. After the name is
  // made again, both the true and false namespace handles can be closed.
  EXPECT_TRUE(CloseNamedMutex("CobbletInstaller.exe_is_installing", true));
  EXPECT_FALSE(CloseNamedMutex("CobbletInstaller.exe_is_installing", true));
  EXPECT_FALSE(CreateNamedMutex("CobbletInstaller.exe_is_installing", true));
  EXPECT_TRUE(CloseNamedMutex("CobbletInstaller.exe_is_installing", true));
  EXPECT_TRUE(CloseNamedMutex("CobbletInstaller.exe_is_installing", false));

  // Made by another process: it is only looked at, no handle is kept for it.
  fs::path held = temp_.path() / "holder.json";
  platform::process::StartOptions options;
  options.extra_env = {"PN_PROBE_OUT=" + held.string(), "PN_PROBE_MUTEX=Global\\held-elsewhere",
                       "PN_PROBE_SLEEP_MS=60000"};
  auto holder = test_support::StartChild(platform::text::Utf8ToWide(probe::ProbePath().string()), {}, options);
  ASSERT_TRUE(holder.process) << holder.error;
  // The record shows that the holder has already made its mutex before this process looks at it.
  ASSERT_TRUE(probe::ReadRecord(held));
  // The name exists in another process, so Create reports true but keeps no handle, and Close then
  // has nothing to close.
  EXPECT_TRUE(CreateNamedMutex("held-elsewhere", true));
  EXPECT_FALSE(CloseNamedMutex("held-elsewhere", true));
  holder.process->Terminate(1);
  holder.process->Wait(std::nullopt);
  // Once the holder is gone the name is new again; this time the handle is kept, so Close
  // succeeds.
  EXPECT_FALSE(CreateNamedMutex("held-elsewhere", true));
  EXPECT_TRUE(CloseNamedMutex("held-elsewhere", true));
}

TEST(CpuUsageTest, KnownAfterTwoSamples) {
  // Samples this test process itself.
  ProcessCpuSampler sampler(static_cast<uint32_t>(getpid()));
  // The first sample has nothing to compare against, so the result is -1.
  EXPECT_EQ(GetProcessCpuUsage(&sampler), -1);
  EXPECT_EQ(GetProcessCpuUsage(&sampler), -1);  // within 250 ms: not sampled again
  // 300 ms of this process's own processor time, however long a loaded machine makes that take,
  // and at least the 250 ms between samples.
  test_support::SpinCpu(milliseconds(300), milliseconds(300));
  int percent = GetProcessCpuUsage(&sampler);
  EXPECT_GT(percent, 0);
  EXPECT_LE(percent, 100);
  // A pid that matches no process also gives -1.
  ProcessCpuSampler gone(0xFFFFFFF0u);
  EXPECT_EQ(GetProcessCpuUsage(&gone), -1);
}

// The country is the part of LANG after '_' up to any '.', and the name joins language and country
// with '-'. A missing part, the C locale or an empty LANG gives DEFAULT_VALUE.
TEST(LocaleTest, LanguageAndCountryFromTheEnvironment) {
  struct Case {
    const char* lang;
    const wchar_t* country;
    const wchar_t* name;
  } cases[] = {
      {"zh_CN.UTF-8", L"CN", L"zh-CN"},
      {"en_US", L"US", L"en-US"},
      {"de", L"DEFAULT_VALUE", L"de-DEFAULT_VALUE"},
      {"C.UTF-8", L"DEFAULT_VALUE", L"DEFAULT_VALUE-DEFAULT_VALUE"},
      {"", L"DEFAULT_VALUE", L"DEFAULT_VALUE-DEFAULT_VALUE"},
  };
  // LC_ALL and LC_MESSAGES are unset so that LANG alone decides.
  ScopedEnv all("LC_ALL", nullptr), messages("LC_MESSAGES", nullptr);
  for (const auto& c : cases) {
    ScopedEnv lang("LANG", c.lang);
    EXPECT_EQ(GetUserCountryCode(), c.country) << c.lang;
    EXPECT_EQ(GetUserLocaleName(), c.name) << c.lang;
  }
}

TEST(RegistryMarkTest, OneShotMarkerUnderTheProductKey) {
  test_support::ScopedMachine machine;
  // Init sets the product name that GetRegistryKey builds the main component's key from; the mark
  // lives under its Mark sub-key.
  MultiInst::GetInstance().Init(L"Playnook");
  RegistryMark mark(L"zudavo.sdk.desktop_link.mark");
  EXPECT_EQ(mark.key(), MultiInst::GetInstance().GetRegistryKey(kComponentMain) + L"\\Mark");
  EXPECT_FALSE(mark.Exists());
  EXPECT_TRUE(mark.Set());
  EXPECT_TRUE(mark.Exists());
  // A new object with the same name sees the stored mark, so the state lives in the registry, not
  // in the object.
  EXPECT_TRUE(RegistryMark(L"zudavo.sdk.desktop_link.mark").Exists());
  EXPECT_FALSE(RegistryMark(L"other.mark").Exists());
  // A set mark is the QWORD 1 in HKCU. Overwriting it with 0 makes Exists false again.
  EXPECT_EQ(RegReadQword(kHkeyCurrentUser, mark.key(), mark.name(), 7), 1u);
  ASSERT_TRUE(RegWriteQword(kHkeyCurrentUser, mark.key(), mark.name(), 0));
  EXPECT_FALSE(mark.Exists());
}

}  // namespace
}  // namespace base
