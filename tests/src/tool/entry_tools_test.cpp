/*
 * Tests the installer's tool entry points against a per-test machine from ScopedMachine: the
 * firewall rule, the installer's named mutex, the .apk association and desktop shortcuts, and the
 * start of the uninstaller and the store. The shell and program tests share one fixture that
 * resets the MultiInst singleton before each test, so client type and install path never carry
 * over. Program starts are checked through programs copied from PRODUCT_PEERS_DIR that write each
 * start (argv and cwd) as a JSON line to a ".record" file beside themselves. Tests that change
 * GlobalConfig's options put the changed values back at their end, since later tests read the same
 * options.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/firewall/firewall.h"
#include "platform/machine/machine.h"
#include "platform/shell/shell_link.h"
#include "platform/sync/named_mutex.h"
#include "platform/text/text.h"
#include "src/common/base/command_line_util.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/mutex_util.h"
#include "src/common/base/registry_mark.h"
#include "src/common/base/registry_util.h"
#include "src/common/base/shell_folder.h"
#include "src/global_config.h"
#include "src/tool/cancel_install.h"
#include "src/tool/firewall_rule.h"
#include "src/tool/launch_market.h"
#include "src/tool/shell_integration.h"
#include "tests/support/files.h"
#include "tests/support/patience.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/wait_for.h"

namespace {

namespace fw = platform::firewall;
namespace fs = std::filesystem;

// One rule under the installer's name is added before the call when set; nullopt means the name
// starts free.
struct FirewallCase {
  const char* name;
  std::optional<fw::FirewallRule> existing;
};

class AddFirewallRuleTest : public ::testing::TestWithParam<FirewallCase> {};

// Whatever rule held the name before, the call must end with a single enabled allow rule for
// `path`, and RemoveFirewallRule must leave the name free again.
TEST_P(AddFirewallRuleTest, EndsWithAnEnabledRuleForThePath) {
  test_support::ScopedMachine machine;
  const std::wstring path = L"C:\\Inst\\PlaynookInstaller.exe";
  auto rules = fw::GetRules();
  ASSERT_TRUE(rules);
  if (GetParam().existing) {
    ASSERT_TRUE(rules->Add(*GetParam().existing));
  }
  AddFirewallRule(kInstallerFirewallRuleName, path);
  auto rule = rules->Item(kInstallerFirewallRuleName);
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->application_name, path);
  EXPECT_TRUE(rule->enabled);
  EXPECT_EQ(rule->action, fw::kActionAllow);
  // Existing gives every placed rule profiles 2, so a repair that rewrote the rule from defaults
  // would show up here.
  if (GetParam().existing) {
    // A repaired rule keeps its other properties.
    EXPECT_EQ(rule->profiles, GetParam().existing->profiles);
  } else {
    EXPECT_EQ(rule->profiles, fw::kProfilesAll);
  }
  // Exactly one rule: a repair of an existing rule must not leave a second one beside it.
  EXPECT_EQ(rules->All().size(), 1u);
  RemoveFirewallRule(kInstallerFirewallRuleName);
  EXPECT_FALSE(rules->Item(kInstallerFirewallRuleName));
}

// A rule under the installer's name with a fixed profiles value of 2, which a repair must keep.
fw::FirewallRule Existing(std::wstring path, bool enabled) {
  fw::FirewallRule r;
  r.name = kInstallerFirewallRuleName;
  r.application_name = std::move(path);
  r.enabled = enabled;
  r.profiles = 2;
  return r;
}

// "letter_case" holds the same path in other letter case; the test demands only the end state, not
// whether the rule was kept or rewritten.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddFirewallRuleTest,
    ::testing::Values(FirewallCase{"absent", std::nullopt},
                      FirewallCase{"other_path", Existing(L"D:\\Old\\PlaynookInstaller.exe", true)},
                      FirewallCase{"disabled", Existing(L"C:\\Inst\\PlaynookInstaller.exe", false)},
                      FirewallCase{"letter_case", Existing(L"c:\\inst\\playnookinstaller.exe", true)}),
    [](const auto& info) { return std::string(info.param.name); });

// The first three fields are the inputs to InstallerMutexName; `name` and `global` are the
// expected name and scope.
struct MutexCase {
  uint64_t channel;
  int action;
  bool elevated;
  const char* name;
  bool global;
};

// Only action 1 appends the channel, and only then does elevation decide the scope; e.g. channel
// 2102000004, action 1, not elevated gives "PlaynookInstaller.exe-2102000004" with a local scope,
// while action 0 or 2 gives the bare name in the global scope.
TEST(InstallerMutex, NameFollowsTheInstallAction) {
  const MutexCase cases[] = {
      {2102000004, 1, false, "PlaynookInstaller.exe-2102000004", false},
      {2102000004, 1, true, "PlaynookInstaller.exe-2102000004", true},
      {2102000004, 0, false, "PlaynookInstaller.exe", true},
      {7, 2, true, "PlaynookInstaller.exe", true},
  };
  for (const auto& c : cases) {
    bool global = false;
    EXPECT_EQ(InstallerMutexName(c.channel, c.action, c.elevated, &global), c.name);
    EXPECT_EQ(global, c.global) << c.name;
  }
}

TEST(InstallerMutex, SecondHolderIsToldAndAnErrorIsNoHolder) {
  using base::NamedMutexResult;
  test_support::ScopedMachine machine;
  int error = -1;
  // A second acquire in the same process reports kAlreadyExists, and both calls leave error at 0.
  EXPECT_EQ(AcquireInstallerMutex(5, 1, false, &error), NamedMutexResult::kCreated);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(AcquireInstallerMutex(5, 1, false, &error), NamedMutexResult::kAlreadyExists);
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(ReleaseInstallerMutex(5, 1, false));

  // A lock file that cannot be made: an error with its reason, never "another installer runs".
  bool global = false;
  // Action 0 yields the bare name in the global scope, so its lock file lies under "Global\\" plus
  // that name.
  const std::string name = InstallerMutexName(0, 0, true, &global);
  // A directory where the lock file belongs makes creating the file fail.
  fs::create_directories(platform::sync::NamedMutex::LockFilePath("Global\\" + name));
  EXPECT_EQ(AcquireInstallerMutex(0, 0, true, &error), NamedMutexResult::kError);
  EXPECT_NE(error, 0);
  // Nothing was acquired, so the release reports false.
  EXPECT_FALSE(ReleaseInstallerMutex(0, 0, true));
  EXPECT_TRUE(base::CreateNamedMutex(name, global));  // the bool form counts it as not created
}

// Resets and re-inits MultiInst before each test; machine_ keeps registry and file changes inside
// the test.
class ShellIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    MultiInst::GetInstance().ResetForTesting();
    MultiInst::GetInstance().Init(L"Playnook");
  }
  test_support::ScopedMachine machine_;
};

// Types 1 and 4 must write nothing (the read falls back to "none"); type 2 writes the same keys
// under both HKCU and HKLM.
TEST_F(ShellIntegration, ApkAssociationOnlyForClientTypesZeroAndTwo) {
  for (int type : {1, 4}) {
    ASSERT_TRUE(MultiInst::GetInstance().SetClientType(type));
    EXPECT_FALSE(RegisterApkAssociation()) << type;
    EXPECT_EQ(base::RegReadString(base::kHkeyCurrentUser, L"Software\\Classes\\.apk", L"", L"none"), L"none");
  }
  ASSERT_TRUE(MultiInst::GetInstance().SetClientType(2));
  ASSERT_TRUE(RegisterApkAssociation());
  for (auto root : {base::kHkeyCurrentUser, base::kHkeyLocalMachine}) {
    EXPECT_EQ(base::RegReadString(root, L"Software\\Classes\\.apk", L"", L""), L"Cobblet.apk");
    const std::wstring command =
        base::RegReadString(root, L"Software\\Classes\\Cobblet.apk\\shell\\open\\command", L"", L"");
    EXPECT_EQ(command, base::RegReadString(root, L"Software\\Classes\\Cobblet.apk\\shell\\使用墨帆星仓打开\\command", L"", L""));
    // The launcher's path lies under "Program Files": quoted, so it stays one argument.
    ASSERT_FALSE(command.empty());
    EXPECT_EQ(command[0], L'"');
    // "PlaynookLauncher.exe" is 20 characters long, so the closing quote must come right after the
    // program's name.
    EXPECT_EQ(command.find(L'"', 1), command.find(L"PlaynookLauncher.exe") + 20) << platform::text::WideToUtf8(command);
    EXPECT_NE(command.find(L"--from \"13\""), std::wstring::npos);
    EXPECT_NE(command.find(L"--local-install \"%1\""), std::wstring::npos);
    EXPECT_NE(base::RegReadString(root, L"Software\\Classes\\Cobblet.apk\\DefaultIcon", L"", L"").find(L"apk.ico"),
              std::wstring::npos);
  }
}

// With the default name taken by another program's shortcut, ours gets the "-手机版" suffix, while
// LastLnk still records the default name without ".lnk".
TEST_F(ShellIntegration, ShortcutBesideAForeignFileGetsTheMobileSuffix) {
  auto folder = base::GetShellFolderPath(base::kCsidlDesktop);
  ASSERT_TRUE(folder);
  base::CreateDirectoryIfMissing(*folder);
  const std::wstring name = L"墨帆玩舍-畅玩手机游戏";
  // A shortcut of another program under the default name stays untouched.
  platform::shell::ShellLink other;
  other.target = L"C:\\Other\\other.exe";
  ASSERT_TRUE(platform::shell::SaveShellLink(*folder + L"\\" + name + L".lnk", other));
  ASSERT_TRUE(MultiInst::GetInstance().SetClientType(0));
  CreateDesktopShortcut();
  EXPECT_EQ(platform::shell::LoadShellLink(*folder + L"\\" + name + L".lnk")->target, other.target);
  auto ours = platform::shell::LoadShellLink(*folder + L"\\" + name + L"-手机版.lnk");
  ASSERT_TRUE(ours);
  EXPECT_NE(ours->target.find(L"PlaynookLauncher.exe"), std::wstring::npos);
  // The arguments must match BuildCommandLine's form exactly, quoting included.
  EXPECT_EQ(ours->arguments, base::BuildCommandLine({{"from", "2"}, {"launch-proc-name", "Playnook.exe"}}));
  EXPECT_EQ(base::RegReadString(base::kHkeyCurrentUser, MultiInst::GetInstance().GetEnvRegistryKey() + L"\\Values",
                                L"LastLnk", L""),
            name);
  // An old shortcut of the product under the default name is overwritten in place.
  platform::shell::ShellLink old;
  old.target = L"C:\\Old\\Playnook\\PlaynookLauncher.exe";
  ASSERT_TRUE(platform::shell::SaveShellLink(*folder + L"\\" + name + L".lnk", old));
  ShortcutInfo info;
  info.target = L"C:\\New\\Playnook\\PlaynookLauncher.exe";
  info.file_path = name + L".lnk";
  // A shortcut whose target is the product's launcher under another folder counts as ours and is
  // replaced under the same name.
  ASSERT_TRUE(PlaceDesktopShortcut(info));
  EXPECT_EQ(platform::shell::LoadShellLink(*folder + L"\\" + name + L".lnk")->target, info.target);
}

// Replaces the desktop folder with a plain file; once the file is removed, the same call succeeds
// and only then sets the mark.
TEST_F(ShellIntegration, DesktopShortcutThatCannotBeWrittenIsToldAndNotMarked) {
  auto folder = base::GetShellFolderPath(base::kCsidlDesktop);
  ASSERT_TRUE(folder);
  // A file where the desktop folder should be: no shortcut can be written there.
  const fs::path desktop = platform::machine::ToNativePath(*folder);
  fs::remove_all(desktop);
  fs::create_directories(desktop.parent_path());
  std::ofstream(desktop) << "not a folder";
  ASSERT_TRUE(MultiInst::GetInstance().SetClientType(0));
  EXPECT_FALSE(CreateDesktopShortcut());
  EXPECT_FALSE(RegistryMark(kDesktopLinkMark).Exists());  // the next run tries again
  fs::remove(desktop);
  EXPECT_TRUE(CreateDesktopShortcut());
  EXPECT_TRUE(RegistryMark(kDesktopLinkMark).Exists());
}

// Client type 4 uses its own shortcut name, which LastLnk records without ".lnk".
TEST_F(ShellIntegration, ClientTypeFourNamesTheDesktopShortcut) {
  ASSERT_TRUE(MultiInst::GetInstance().SetClientType(4));
  CreateDesktopShortcut();
  auto folder = base::GetShellFolderPath(base::kCsidlDesktop);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(platform::shell::LoadShellLink(*folder + L"\\星仓：小游戏盒子.lnk"));
  EXPECT_EQ(base::RegReadString(base::kHkeyCurrentUser, MultiInst::GetInstance().GetEnvRegistryKey() + L"\\Values",
                                L"LastLnk", L""),
            L"星仓：小游戏盒子");
}

// The product's programs under the install folder: the recorder stand-ins of the build.
class ProductPrograms : public ShellIntegration {
 protected:
  // The emulator version is written to both hives before the component paths are taken from
  // MultiInst.
  void SetUp() override {
    ShellIntegration::SetUp();
    auto& mi = MultiInst::GetInstance();
    ASSERT_TRUE(mi.SetInstallPath(L"C:\\Program Files\\Morvane\\Playnook"));
    ASSERT_TRUE(base::RegWriteString(base::kHkeyLocalMachine, mi.GetRegistryKey(kComponentEmulator), L"Version", L"5.1.2.0"));
    ASSERT_TRUE(base::RegWriteString(base::kHkeyCurrentUser, mi.GetRegistryKey(kComponentEmulator), L"Version", L"5.1.2.0"));
    folder_ = platform::machine::ToNativePath(mi.GetComponentPath(kComponentEmulator, true));
    version_folder_ = platform::machine::ToNativePath(mi.GetComponentVersionPath(kComponentEmulator, true));
  }
  // The copy overwrites, so a test may place the same program again.
  void Place(const char* program, const fs::path& dir) {
    fs::create_directories(dir);
    fs::copy_file(fs::path(PRODUCT_PEERS_DIR) / program, dir / program, fs::copy_options::overwrite_existing);
  }
  // The first start the stand-in recorded, waiting for it briefly (the start does not wait).
  nlohmann::json FirstStart(const fs::path& program) {
    // Waits only for a complete first line and parses just that line; a null JSON value means no
    // start was recorded in time.
    const fs::path record = program.string() + ".record";
    std::string text;
    const bool started = test_support::WaitFor(
        [&] { return (text = test_support::ReadFile(record)).find('\n') != std::string::npos; },
        test_support::Patience(std::chrono::seconds(5)));
    return started ? nlohmann::json::parse(text.substr(0, text.find('\n'))) : nlohmann::json();
  }
  fs::path folder_, version_folder_;
};

TEST_F(ProductPrograms, UninstallStartsTheUninstallerWithTheCancelOptions) {
  // Calls with no uninstaller in place, then checks that nothing ran.
  Uninstall();  // nothing there yet: only logged
  EXPECT_FALSE(fs::exists(folder_ / "Uninstall.exe.record"));
  Place("Uninstall.exe", folder_);
  Uninstall();
  auto start = FirstStart(folder_ / "Uninstall.exe");
  ASSERT_FALSE(start.is_null());
  EXPECT_EQ(start["argv"], nlohmann::json({"--cancel-install", "1", "--force-uninstall", "1"}));
  // The uninstaller runs in the component folder, not in the version folder.
  EXPECT_EQ(fs::path(start["cwd"].get<std::string>()), folder_);
}

// Maps a pullup_type to the expected silent/tray tail of the URL and to whether "--silent" is
// passed.
struct WindowActiveCase {
  int pullup_type;
  const char* silent_tray;
  bool silent_option;
};

// pullup_type 1 gives silent=0, tray=1 and no "--silent"; 3 gives silent=1, tray=0; 2 gives
// silent=1, tray=1, both with "--silent". The report_info is URL-encoded JSON holding three false
// flags.
TEST_F(ProductPrograms, LaunchMarketStartsTheStoreWithTheWindowUrl) {
  const WindowActiveCase cases[] = {{1, "&silent=0&client_type=-1&tray=1", false},
                                    {3, "&silent=1&client_type=-1&tray=0", true},
                                    {2, "&silent=1&client_type=-1&tray=1", true}};
  auto& config = GlobalConfig::GetInstance().MutableOptionsForTesting().install_config;
  config.channel_id = 42;
  config.client_type = -1;
  Place("Playnook.exe", version_folder_);
  for (const auto& c : cases) {
    // Removes the record so FirstStart sees this round's start and not the one before.
    fs::remove(version_folder_ / "Playnook.exe.record");
    config.pullup_type = c.pullup_type;
    std::string protocol = "old";
    ASSERT_TRUE(LaunchMarket(protocol));
    const std::string report = "%7B%22is_relate_engine%22%3Afalse%2C%22is_request_envtest%22%3Afalse%2C%22is_show_progress%22%3Afalse%7D";
    EXPECT_EQ(protocol, "Playnook://client/windowActive?kivo_downloader_channel_id=42&report_info=" + report + c.silent_tray);
    auto start = FirstStart(version_folder_ / "Playnook.exe");
    ASSERT_FALSE(start.is_null()) << c.pullup_type;
    std::vector<std::string> argv = start["argv"];
    std::vector<std::string> expected = {"--from", "1002", "--pseudo-protocol", protocol};
    if (c.silent_option) expected.insert(expected.end(), {"--silent", ""});
    EXPECT_EQ(argv, expected) << c.pullup_type;
  }
  // A required member missing: no URL, nothing started.
  config.channel_id.reset();
  fs::remove(version_folder_ / "Playnook.exe.record");
  std::string protocol;
  // With channel_id unset, the call must fail and start nothing.
  EXPECT_FALSE(LaunchMarket(protocol));
  EXPECT_TRUE(protocol.empty());
  // Puts channel_id back, since the options are shared with later tests.
  config.channel_id = 42;
}

// An app_id holding "&" and "=" is sent as %26 and %3D, so it cannot add a query parameter of its
// own.
TEST_F(ProductPrograms, AppUrlEncodesOutsideValues) {
  auto& config = GlobalConfig::GetInstance().MutableOptionsForTesting().install_config;
  config.channel_id = 42;
  config.client_type = -1;
  config.pullup_type = 2;
  config.app_type = 0;
  config.app_id = "com.a&evil=1";
  Place("Playnook.exe", version_folder_);
  std::string protocol;
  ASSERT_TRUE(LaunchMarketWithApp(protocol));
  EXPECT_NE(protocol.find("&pkgname=com.a%26evil%3D1&"), std::string::npos) << protocol;
  EXPECT_NE(protocol.find("&extra_info=%7B%22source%22%3A%22installer%22%7D&"), std::string::npos) << protocol;
  EXPECT_NE(protocol.find("&silent=1&app_pullup_type=0&client_type=-1&window_config=&is_new_install=true"),
            std::string::npos) << protocol;
}

// The install source came from the backend: values nested past the strict reader's depth are
// not used (and crash nothing), whatever part of the payload holds them.
TEST(LaunchMarketPayloads, InstallSourceNestedTooDeepIsNotUsed) {
  auto& options = GlobalConfig::GetInstance().MutableOptionsForTesting();
  const std::string saved = options.install_source_text;
  // The report produced from an empty source object is the baseline that every deep case must
  // reproduce.
  options.install_source_text = "{}";
  const std::string plain_report = GetReportInfo();
  // 100,000 nested arrays, and 100,000 nested objects ending in 1: both go past the strict
  // reader's depth.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string deep_object;
  for (int i = 0; i < 100000; ++i) deep_object += R"({"a":)";
  deep_object += "1" + std::string(100000, '}');
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"extra_info nested 100,000 deep", R"({"extra_info":)" + deep + "}"},
      {"report_info nested 100,000 deep", R"({"report_info":)" + deep_object + "}"},
  };
  // Each deep payload must give a null extra info and the baseline report, without a crash.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    options.install_source_text = c.text;
    EXPECT_TRUE(GetExtraInfo().is_null());
    EXPECT_EQ(GetReportInfo(), plain_report);
  }
  // Puts back the source text, which other tests read.
  options.install_source_text = saved;
}

}  // namespace
