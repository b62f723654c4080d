// The installer program end to end: a silent install from the devbackend into a fresh machine
// root, with the store SDK process and the store as real messaging peers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <ostream>

#include "platform/firewall/firewall.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry.h"
#include "platform/shell/shell_link.h"
#include "platform/sync/named_mutex.h"
#include "platform/text/text.h"
#include "platform/ui_kit/kit.h"
#include "platform/ui_kit/skin_archive.h"
#include "platform/ui_kit/window_finder.h"
#include "src/common/base/system_info.h"
#include "tests/e2e/e2e_harness.h"
#include "tests/platform/ui_kit/test_skin.h"
#include "tests/support/files.h"
#include "tests/support/patience.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tmpfs_mount.h"
#include "tests/support/wait_for.h"

namespace {

using test_support::Patience;
using test_support::ReadFile;
using test_support::WaitFor;

namespace fs = std::filesystem;
namespace reg = platform::registry;
using nlohmann::json;

constexpr wchar_t kInstall[] = L"C:\\Program Files\\Morvane\\Playnook";
constexpr wchar_t kComponents[] = L"C:\\Program Files\\Morvane\\PlaynookData\\Component";
constexpr wchar_t kProductKey[] = L"Software\\Morvane\\Playnook";
constexpr wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Playnook";

using e2e::DataFolder;
const fs::path& GoodData() { return DataFolder("good", {}); }
const fs::path& BadMd5Data() { return DataFolder("badmd5", {.wrong_md5 = true}); }
const fs::path& SetupFailsData() { return DataFolder("setupfails", {.setup_exit_code = 1}); }
// The engine's setup program takes longer than the stop's 3 s wait.
const fs::path& SlowSetupData() { return DataFolder("slowsetup", {.emulator_setup_sleep_ms = 4500}); }

class InstallerE2E : public ::testing::Test {};

std::optional<std::wstring> ReadString(reg::Root root, const std::wstring& key, const std::wstring& name) {
  reg::Key k;
  if (reg::OpenKey(root, key, reg::kKeyRead, &k) != reg::Status::kSuccess) return std::nullopt;
  std::wstring v;
  if (k.ReadString(name, &v) != reg::Status::kSuccess) return std::nullopt;
  return v;
}

bool KeyExists(reg::Root root, const std::wstring& key) {
  reg::Key k;
  return reg::OpenKey(root, key, reg::kKeyRead, &k) == reg::Status::kSuccess;
}

int Count(const std::vector<std::string>& paths, const std::string& part) {
  return static_cast<int>(std::count_if(paths.begin(), paths.end(), [&](const auto& p) { return p.find(part) != std::string::npos; }));
}

bool HasPartialDownloads(const fs::path& root) {
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto ext = e.path().extension();
    if (ext == ".ranger" || ext == ".rgindex") return true;
  }
  return false;
}

bool Installed(const e2e::Harness& h) {
  return ReadFile(h.Native(std::wstring(kInstall) + L"\\Application\\5.1.2.0\\MAIN_VERSION")).find("5.1.2.0") !=
         std::string::npos;
}

TEST_F(InstallerE2E, SilentInstallEndToEnd) {
  e2e::Harness h(GoodData());
  bool rule_seen = false;
  std::wstring rule_app;
  const int code = h.RunInstaller([&](platform::process::Process&) {
    if (rule_seen) return;
    if (auto rules = platform::firewall::GetRules()) {
      if (auto rule = rules->Item(L"Cobblet Installer")) {
        rule_seen = rule->enabled && rule->action == platform::firewall::kActionAllow;
        rule_app = rule->application_name;
      }
    }
  });
  ASSERT_EQ(code, 0) << h.Log();

  // Backend calls: one install source, one component list.
  const auto paths = h.BackendPaths();
  EXPECT_EQ(Count(paths, "/v3/zudavo_get_install_source"), 1);
  EXPECT_EQ(Count(paths, "/v3/pral_client_update"), 1);

  // Files: archive kept, nothing partial left, extracted component, setup record, main version.
  EXPECT_TRUE(fs::exists(h.Native(std::wstring(kComponents) + L"\\PlaynookEmulator.7z")));
  EXPECT_FALSE(HasPartialDownloads(h.machine()));
  EXPECT_TRUE(fs::exists(h.Native(std::wstring(kComponents) + L"\\PlaynookEmulator\\setup_record.json")));
  EXPECT_TRUE(fs::exists(h.Native(std::wstring(kInstall) + L"\\Application\\5.1.2.0\\Playnook.exe")));
  EXPECT_TRUE(Installed(h)) << h.Log();

  // Registry: version in both hives, uninstall entry, URL scheme.
  for (auto root : {reg::Root::kLocalMachine, reg::Root::kCurrentUser}) {
    EXPECT_TRUE(KeyExists(root, kProductKey)) << static_cast<int>(root);
  }
  auto uninstall = ReadString(reg::Root::kLocalMachine, kUninstallKey, L"UninstallString");
  ASSERT_TRUE(uninstall);
  EXPECT_NE(uninstall->find(L"Uninstall.exe\" --oem-uninstall=0 --uninstall-entry=2"), std::wstring::npos);
  EXPECT_EQ(ReadString(reg::Root::kLocalMachine, kUninstallKey, L"DisplayVersion"), L"5.1.2.0");
  EXPECT_TRUE(KeyExists(reg::Root::kClassesRoot, L"Playnook\\shell\\open\\command"));
  const std::string log = h.Log();
  EXPECT_NE(log.find("[cmd]:"), std::string::npos);
  EXPECT_NE(log.find("Installed with silent mode"), std::string::npos);

  // Shortcuts: desktop (from 2) and start menu (from 4), both to the launcher.
  const std::wstring name = L"墨帆玩舍-畅玩手机游戏.lnk";
  std::optional<platform::shell::ShellLink> desktop;
  for (const auto& e : fs::recursive_directory_iterator(h.machine())) {
    if (e.path().parent_path().filename() == "Desktop" && e.path().filename().string() == platform::text::WideToUtf8(name)) {
      desktop = platform::shell::LoadShellLink(platform::machine::ToWindowsPath(e.path()).value_or(L""));
    }
  }
  ASSERT_TRUE(desktop);
  EXPECT_NE(desktop->target.find(L"PlaynookLauncher.exe"), std::wstring::npos);
  EXPECT_NE(desktop->arguments.find(L"--from \"2\""), std::wstring::npos) << platform::text::WideToUtf8(desktop->arguments);
  auto start_menu = platform::shell::LoadShellLink(L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\" + name);
  ASSERT_TRUE(start_menu);
  EXPECT_NE(start_menu->arguments.find(L"--from \"4\""), std::wstring::npos);

  // The statuses the store SDK process saw, in order.
  const auto words = h.StatusWords();
  ASSERT_FALSE(words.empty());
  EXPECT_EQ(words.front(), "INIT");
  EXPECT_EQ(words.back(), "Installed");
  for (const char* w : {"complete", "BeginInstall", "Installing"}) {
    EXPECT_NE(std::find(words.begin(), words.end(), w), words.end()) << w;
  }

  // The store was not running: its program was started with the pseudo-protocol.
  // The store is started without waiting for it: give it a moment to write its record.
  std::string record;
  ASSERT_TRUE(WaitFor([&] {
    record = ReadFile(h.Native(std::wstring(kInstall) + L"\\Application\\5.1.2.0\\Playnook.exe.record"));
    return record.find('\n') != std::string::npos;
  }, Patience(std::chrono::seconds(5))));
  json started = json::parse(record.substr(0, record.find('\n')));
  auto argv = started["argv"].get<std::vector<std::string>>();
  auto it = std::find(argv.begin(), argv.end(), "--pseudo-protocol");
  ASSERT_NE(it, argv.end());
  ASSERT_NE(it + 1, argv.end());
  EXPECT_TRUE((it + 1)->starts_with("Playnook://app/callAppAutoAdaptiveEnv?")) << *(it + 1);
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--from"), argv.end());

  // The firewall rule for the installer existed while it ran and is gone after.
  EXPECT_TRUE(rule_seen);
  EXPECT_NE(rule_app.find(L"PlaynookInstaller.exe"), std::wstring::npos);
  auto rules = platform::firewall::GetRules();
  ASSERT_TRUE(rules);
  EXPECT_FALSE(rules->Item(L"Cobblet Installer"));
}

TEST_F(InstallerE2E, HandOffGoesToTheRunningStore) {
  e2e::Harness h(GoodData());
  h.StartStore();
  ASSERT_EQ(h.RunInstaller(), 0) << h.Log();
  const auto packets = h.StorePackets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0]["msg_id"], 10003);
  EXPECT_EQ(packets[0]["from"], 10008);
  json data = packets[0]["data"];
  ASSERT_TRUE(data.is_object());
  EXPECT_TRUE(data["content"].get<std::string>().starts_with("Playnook://app/callAppAutoAdaptiveEnv?"));
  // Nothing was started instead.
  EXPECT_FALSE(fs::exists(h.Native(std::wstring(kInstall) + L"\\Application\\5.1.2.0\\Playnook.exe.record")));
}

struct Variant {
  const char* name;
  const fs::path& (*data)();
  json faults;
  int expected_exit;
  bool installed;
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

class InstallerVariants : public InstallerE2E, public ::testing::WithParamInterface<Variant> {};

TEST_P(InstallerVariants, EndsAsExpected) {
  const Variant& v = GetParam();
  e2e::Harness h(v.data(), v.faults);
  const int code = h.RunInstaller();
  EXPECT_EQ(code, v.expected_exit) << h.Log();
  EXPECT_EQ(Installed(h), v.installed);
  EXPECT_FALSE(HasPartialDownloads(h.machine()));
  auto rules = platform::firewall::GetRules();
  ASSERT_TRUE(rules);
  EXPECT_FALSE(rules->Item(L"Cobblet Installer"));
  const auto words = h.StatusWords();
  ASSERT_FALSE(words.empty());
  EXPECT_EQ(words.back(), v.installed ? "Installed" : (v.expected_exit == 7 ? "error" : "InstallError"));
  if (v.expected_exit == 7) {
    // A failed download stage removes the product's keys.
    EXPECT_FALSE(KeyExists(reg::Root::kLocalMachine, kUninstallKey));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, InstallerVariants,
    ::testing::Values(
        Variant{"wrong_md5", &BadMd5Data, json::array(), 7, false},
        Variant{"failing_setup", &SetupFailsData, json::array(), 3, false},
        Variant{"dropped_connection", &GoodData,
                json::array({{{"route", "/v3/pral_client_update"}, {"steps", json::array({{{"kind", "drop"}, {"times", 1}}})}}}),
                0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallerE2E, CachedArchiveIsNotDownloadedAgain) {
  e2e::Harness h(GoodData());
  const fs::path archive = h.Native(std::wstring(kComponents) + L"\\PlaynookEmulator.7z");
  fs::create_directories(archive.parent_path());
  fs::copy_file(GoodData() / "components" / "PlaynookEmulator.7z", archive);
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(archive, old_time);
  ASSERT_EQ(h.RunInstaller(), 0) << h.Log();
  EXPECT_TRUE(Installed(h));
  EXPECT_EQ(fs::last_write_time(archive), old_time);
}

TEST_F(InstallerE2E, SecondRunFindsTheProductInstalled) {
  e2e::Harness h(GoodData());
  ASSERT_EQ(h.RunInstaller(), 0) << h.Log();
  h.ResetBackend();
  ASSERT_EQ(h.RunInstaller(), 0) << h.Log();
  EXPECT_EQ(Count(h.BackendPaths(), "/v3/pral_client_update"), 0);
  EXPECT_TRUE(Installed(h));
  auto rules = platform::firewall::GetRules();
  ASSERT_TRUE(rules);
  EXPECT_FALSE(rules->Item(L"Cobblet Installer"));
}

TEST_F(InstallerE2E, StopFromTheStoreEndsTheRun) {
  // The component list is held back so that the stop arrives while the worker waits for it.
  json faults = json::array({{{"route", "/v3/pral_client_update"},
                              {"steps", json::array({{{"kind", "stall"}, {"stall_ms", 4000}, {"times", 1}}})}}});
  e2e::Harness h(GoodData(), faults);
  const fs::path cue = h.work() / "cue";
  h.SendOnCue(10008, 50002, json{{"code", 2}, {"app_id", "com.morvane.demo"}}, cue);
  const int code = h.RunInstaller([&](platform::process::Process&) {
    if (fs::exists(cue)) return;
    const auto words = h.StatusWords();
    if (!words.empty()) std::ofstream(cue) << "";
  });
  const std::string log = h.Log();
  const auto exited = log.find("install_task exit, success");
  ASSERT_NE(exited, std::string::npos) << log;
  // Told once the stop has run.
  const auto told = log.find("[user-ctrl] stop");
  ASSERT_NE(told, std::string::npos) << log;
  EXPECT_LT(exited, told) << log;
  EXPECT_FALSE(Installed(h));
  EXPECT_EQ(code, 102) << log;
  EXPECT_EQ(h.StatusWords().back(), "removed");
}

TEST_F(InstallerE2E, StopFromTheStoreDuringTheSetupLetsTheInstallFinish) {
  e2e::Harness h(SlowSetupData());
  const fs::path extracted = h.Native(std::wstring(kComponents) + L"\\PlaynookEmulator");
  const fs::path cue = h.work() / "cue";
  h.SendOnCue(10008, 50002, json{{"code", 2}, {"app_id", "com.morvane.demo"}}, cue);
  const int code = h.RunInstaller([&](platform::process::Process&) {
    if (!fs::exists(cue) && fs::exists(extracted / "setup.pid")) std::ofstream(cue) << "";
  });
  const std::string log = h.Log();
  // The stop came while the setup program ran; it waited for the install stage instead of
  // ending the process under it, and the run's result is the install's.
  const auto waits = log.find("install_task exit waits for the install stage");
  ASSERT_NE(waits, std::string::npos) << log;
  EXPECT_EQ(code, 0) << log;
  EXPECT_TRUE(Installed(h)) << log;
  EXPECT_LT(waits, log.find("install_task exit, success")) << log;
  EXPECT_EQ(log.find("install_task exit stuck"), std::string::npos) << log;
  EXPECT_EQ(h.StatusWords().back(), "Installed");
  // The setup program ran to its end: it writes its record after its wait.
  const json setup = json::parse(ReadFile(extracted / "setup_record.json"));
  EXPECT_FALSE(setup.contains("error")) << setup.dump();
  for (const json& e : h.Events()) {
    if (e.value("event", "") == "qv_error") {
      EXPECT_NE(e["params"].value("error_code", ""), "103") << e.dump();
    }
  }
}

TEST_F(InstallerE2E, SecondInstallerIsRefusedAndLeavesTheFirstOnesRule) {
  // The first run waits for its component list while the second one starts.
  json faults = json::array({{{"route", "/v3/pral_client_update"},
                              {"steps", json::array({{{"kind", "stall"}, {"stall_ms", 3000}, {"times", 1}}})}}});
  e2e::Harness h(GoodData(), faults);
  platform::process::Process first = h.StartInstaller();
  auto rules = platform::firewall::GetRules();
  ASSERT_TRUE(rules);
  ASSERT_TRUE(WaitFor([&] { return rules->Item(L"Cobblet Installer").has_value() && !h.StatusWords().empty(); },
                      Patience(std::chrono::seconds(10))));
  // Refused: another installer is installing. In silent mode nothing is shown.
  EXPECT_EQ(h.RunInstaller(nullptr, std::chrono::seconds(120), {"--mode=2"}), 0);
  EXPECT_TRUE(rules->Item(L"Cobblet Installer")) << "the refused run removed the running one's rule";
  EXPECT_EQ(first.Wait(Patience(std::chrono::seconds(120))), 0u) << h.Log();
  EXPECT_FALSE(rules->Item(L"Cobblet Installer"));
  EXPECT_TRUE(Installed(h));
  // Both runs started; only the first one built an install worker.
  const std::string log = h.Log();
  auto count = [&](const std::string& text) {
    int n = 0;
    for (auto pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("[cmd]:"), 2);
  EXPECT_EQ(count("not install kivo"), 1);
  // The silent run says why it stopped, and reports it.
  EXPECT_EQ(count("another installer is installing"), 1);
  EXPECT_TRUE(h.WaitForEvent("qv_error", {{"error_code", "101"}, {"detail_code_0", "0"}, {"error_message", ""}}));
  for (const json& e : h.Events()) EXPECT_NE(e["params"].value("card_id", ""), "existing_install_card") << e.dump();
}

// The window kit in this process, for a window standing in for the first installer's.
class StandInWindow : public ui::Window {
 public:
  std::string GetWindowClassName() const override { return "cobblet_install"; }
  std::string GetSkinFile() const override { return "stand_in.xml"; }
};

bool StartTestKit() {
  static const bool started = [] {
    // Only for the kit's start: programs the later tests start inherit this process's environment,
    // and an installer that finds a video driver shows its window and waits for a user.
    const test_support::ScopedEnv video("SDL_VIDEODRIVER", "offscreen");
    const test_support::ScopedEnv audio("SDL_AUDIODRIVER", "dummy");
    if (!ui::Initialize()) return false;
    const std::string zip =
        ui_test::MakeZip({{"stand_in.xml", R"(<Window size="200,100"><VerticalLayout/></Window>)"}});
    return ui::LoadSkinArchive({reinterpret_cast<const uint8_t*>(zip.data()), zip.size()});
  }();
  return started;
}

// Runs this process's window loop until `done` or Patience(timeout).
bool LoopUntil(const std::function<bool()>& done, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + Patience(timeout);
  bool ok = false;
  ui::RunLoopUntil([&] {
    ok = done();
    if (ok || std::chrono::steady_clock::now() > end) return true;
    ui::PostTask([] {});  // come back soon
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return false;
  });
  ui::RunUntilIdle();
  return ok;
}

TEST_F(InstallerE2E, WindowedSecondInstallerShowsTheExistingInstallDialogAndRaisesTheFirst) {
  ASSERT_TRUE(StartTestKit()) << ui::InitializeError();
  json faults = json::array({{{"route", "/v3/pral_client_update"},
                              {"steps", json::array({{{"kind", "stall"}, {"stall_ms", 5000}, {"times", 1}}})}}});
  e2e::Harness h(GoodData(), faults);
  h.AddEnv("SDL_VIDEODRIVER=offscreen");
  StandInWindow first_window;
  ui::CreateParams params;
  params.title = L"墨帆玩舍";
  ASSERT_TRUE(first_window.Create(params)) << first_window.error();
  first_window.Minimize();

  platform::process::Process first = h.StartInstaller({"--mode=2"});
  ASSERT_TRUE(LoopUntil([&] { return !h.StatusWords().empty(); }, std::chrono::seconds(20))) << h.Log();
  platform::process::Process second = h.StartInstaller({"--mode=0", "--sdk-product=Quillbay"});
  std::optional<ui::WindowHandle> dialog;
  ASSERT_TRUE(LoopUntil([&] { return (dialog = ui::FindWindowByClass("cobblet_install_messagebox")).has_value(); },
                        std::chrono::seconds(30)))
      << h.Log();
  EXPECT_EQ(*dialog >> 32, second.pid());
  EXPECT_EQ(first_window.raise_count(), 0);  // only once the dialog is answered
  // The user closes the dialog; its answer changes nothing.
  EXPECT_TRUE(ui::PostMessage(*dialog, ui::kWmClose));
  uint32_t code = platform::process::kStillActive;
  EXPECT_TRUE(LoopUntil([&] { return (code = second.Wait(std::chrono::milliseconds(0))) != platform::process::kStillActive; },
                        std::chrono::seconds(60)));
  EXPECT_EQ(code, 0u) << h.Log();
  EXPECT_TRUE(LoopUntil([&] { return first_window.raise_count() == 1; }, std::chrono::seconds(5)));
  EXPECT_TRUE(first_window.IsWindowVisible());
  EXPECT_FALSE(first_window.IsMinimized());
  EXPECT_TRUE(h.WaitForEvent("qv_error", {{"error_code", "101"}, {"detail_code_0", "0"}, {"error_message", ""}}));
  EXPECT_TRUE(h.WaitForEvent("qv_imp", {{"card_id", "existing_install_card"}, {"source_card_id", "none_card"}}));
  EXPECT_TRUE(h.WaitForEvent("qv_imp_end", {{"card_id", "existing_install_card"}, {"source_card_id", "none_card"}}));

  EXPECT_EQ(first.Wait(Patience(std::chrono::seconds(120))), 0u) << h.Log();
  EXPECT_TRUE(Installed(h));
  first_window.Close(1);
  ui::RunUntilIdle();
}

TEST_F(InstallerE2E, SingleInstanceMutexThatCannotBeMadeEndsTheRunWithAnError) {
  e2e::Harness h(GoodData());
  // The lock file's place is taken by a folder: the mutex cannot be created.
  fs::create_directories(platform::sync::NamedMutex::LockFilePath("Global\\PlaynookInstaller.exe"));
  EXPECT_EQ(h.RunInstaller(), 106) << h.Log();
  const std::string log = h.Log();
  EXPECT_NE(log.find("create installer mutex fail: PlaynookInstaller.exe"), std::string::npos) << log;
  EXPECT_EQ(log.find("another installer is installing"), std::string::npos);
  EXPECT_EQ(Count(h.BackendPaths(), "/v3/pral_client_update"), 0);
  EXPECT_FALSE(Installed(h));
  EXPECT_TRUE(h.WaitForEvent("qv_error", {{"error_code", "106"}, {"error_message", "PlaynookInstaller.exe"}}));
}

TEST_F(InstallerE2E, EntryReportsItsOwnEventsAndKeepsTheDeviceId) {
  // The result of an earlier SDK download, as the product's processes leave it.
  e2e::Harness h(GoodData(), json::array(), [] {
    reg::Key key;
    ASSERT_EQ(reg::CreateKey(reg::Root::kLocalMachine, std::wstring(kProductKey) + L"\\Env", reg::kKeyAllAccess, &key),
              reg::Status::kSuccess);
    key.SetString(L"MsSdkDownRet", L"3");
  });
  ASSERT_EQ(h.RunInstaller(), 0) << h.Log();
  // The environment status, once, from its own thread.
  const auto env = h.WaitForEvent("env_status", {{"source", "PlaynookInstaller.exe"}});
  ASSERT_TRUE(env);
  const json& p = (*env)["params"];
  EXPECT_TRUE(p.value("ept_state", "") == "0" || p.value("ept_state", "") == "1") << p.dump();
  // The machine's facts as this process reads them on the same host.
  EXPECT_EQ(p.value("vt_state", "?"), base::IsVirtualisationFirmwareEnabled() ? "1" : "0");
  EXPECT_EQ(p.value("hyperv_state", "?"), std::to_string(base::GetHyperVState()));
  EXPECT_EQ(p.value("vt_support", "?"), std::to_string(base::IsCpuVtSupported()));
  EXPECT_EQ(p.value("base_board_vendor", "?"), base::GetBaseBoardVendor());
  EXPECT_EQ(p.value("exit_code", "?"), "3");
  // The installer-process stage at start (no duration) and at the end (the run's milliseconds).
  const auto begin = h.WaitForEvent("installer_stage", {{"state", "0"}, {"begin", "1"}});
  const auto end = h.WaitForEvent("installer_stage", {{"state", "0"}, {"begin", "0"}});
  ASSERT_TRUE(begin && end);
  EXPECT_EQ((*begin)["params"]["duration"], "0");
  // The program's own version, from its version record.
  EXPECT_EQ((*begin)["params"]["installer_version"], PROJECT_VERSION);
  EXPECT_EQ((*end)["params"]["error_code"], "0");
  EXPECT_GT(std::stoll((*end)["params"]["duration"].get<std::string>()), 0);
  EXPECT_LE((*begin)["time"].get<int64_t>(), (*end)["time"].get<int64_t>());
  // The device id as "svid" in both hives: the one the backend was given.
  const auto bodies = h.RequestBodies("/v3/pral_client_update");
  ASSERT_EQ(bodies.size(), 1u);
  const std::string guid = bodies[0].value("guid", "");
  ASSERT_EQ(guid.size(), 32u);
  for (auto root : {reg::Root::kLocalMachine, reg::Root::kCurrentUser}) {
    EXPECT_EQ(ReadString(root, std::wstring(kProductKey) + L"\\Env", L"svid"), platform::text::Utf8ToWide(guid))
        << static_cast<int>(root);
  }
}

TEST_F(InstallerE2E, ToastAnnouncesTheDownload) {
  e2e::Harness h(GoodData());
  if (!h.StartNotificationService()) GTEST_SKIP() << "no dbus-daemon on this machine";
  ASSERT_EQ(h.RunInstaller(nullptr, std::chrono::seconds(120), {"--show-install-tips=1"}), 0) << h.Log();
  const auto toasts = h.Toasts();
  ASSERT_EQ(toasts.size(), 1u) << h.Log();
  EXPECT_EQ(toasts[0]["app_name"], "墨帆玩舍安装器");
  EXPECT_EQ(toasts[0]["summary"], "墨帆玩舍开始下载");
  EXPECT_EQ(toasts[0]["body"], "墨帆玩舍将为您在电脑上启动手机软件，请稍候");
  // Without the option, no toast.
  h.ResetBackend();
  ASSERT_EQ(h.RunInstaller(), 0);
  EXPECT_EQ(h.Toasts().size(), 1u);
}

TEST_F(InstallerE2E, MachineFactsReachTheBackend) {
  e2e::Harness h(GoodData(), json::array(), [] {
    // The graphics facts the product's processes cache, and the device-id library beside the
    // installer (below).
    reg::Key key;
    ASSERT_EQ(reg::CreateKey(reg::Root::kLocalMachine, std::wstring(kProductKey) + L"\\Env\\GraphicInfo\\Playnooker.exe",
                             reg::kKeyAllAccess, &key),
              reg::Status::kSuccess);
    key.SetString(L"OpenglVendor", L"NVIDIA Corporation");
    key.SetString(L"OpenglRenderer", L"NVIDIA GeForce RTX 3060/PCIe/SSE2");
  });
  h.RunFromCopyWith({MIREL_LIBRARY_PATH});
  ASSERT_EQ(h.RunInstaller(), 0) << h.Log();
  std::vector<json> bodies = h.RequestBodies("/v3/pral_client_update");
  ASSERT_EQ(bodies.size(), 1u);
  const std::string guid = bodies[0].value("guid", "");
  const auto details = h.RequestBodies("/v3/pral_get_app_detail");
  ASSERT_FALSE(details.empty());
  bodies.insert(bodies.end(), details.begin(), details.end());
  for (const json& body : bodies) {
    const json& env = body["env_info"];
    SCOPED_TRACE(env.dump());
    EXPECT_GT(env["max_disk_size"].get<uint64_t>(), 0u);
    EXPECT_EQ(env["graphics_vendor"], "NVIDIA");
    EXPECT_EQ(env["graphics_model"], "NVIDIA GeForce RTX 3060/PCIe/SSE2");
    EXPECT_EQ(env["mirel"], "mirel-device-0123456789");
    EXPECT_EQ(env["guid"], guid);
  }
}

TEST_F(InstallerE2E, FullInstallDriveFailsTheInstall) {
  e2e::Harness h(GoodData());
  // D: is a tmpfs too small for the product's programs.
  const fs::path d = h.work() / "drive_d";
  test_support::TmpfsMount mount(d, 16);
  if (!mount.mounted()) GTEST_SKIP() << "mounting tmpfs is not allowed here";
  h.AddDrive(L'D', d);
  const int code = h.RunInstaller(nullptr, std::chrono::seconds(120), {"--install-directory=D:\\Playnook"});
  const std::string log = h.Log();
  EXPECT_EQ(code, 3) << log;
  EXPECT_NE(log.find("execute setup fail, code: 93"), std::string::npos) << log;
  // Nothing records the product as installed (the detection cache may stay).
  for (const wchar_t* value : {L"ChannelId", L"InstallSource", L"InstallPath", L"PlaynookData", L"Version"}) {
    EXPECT_FALSE(ReadString(reg::Root::kLocalMachine, kProductKey, value)) << platform::text::WideToUtf8(value);
    reg::Key key;
    std::uint64_t number = 0;
    EXPECT_FALSE(reg::OpenKey(reg::Root::kLocalMachine, kProductKey, reg::kKeyRead, &key) == reg::Status::kSuccess &&
                 key.ReadQword(value, &number) == reg::Status::kSuccess)
        << platform::text::WideToUtf8(value);
  }
  EXPECT_FALSE(KeyExists(reg::Root::kLocalMachine, kUninstallKey));
  EXPECT_EQ(h.StatusWords().back(), "InstallError");
  for (const auto& e : fs::recursive_directory_iterator(h.machine())) {
    EXPECT_NE(e.path().extension(), ".lnk") << "a shortcut to a product that is not there: " << e.path();
  }
}

TEST_F(InstallerE2E, DamagedHiveIsNamedInTheLog) {
  fs::path hive;
  e2e::Harness h(GoodData(), json::array(), [&] {
    hive = reg::HiveFileName(reg::Root::kLocalMachine);
    fs::create_directories(hive.parent_path());
    std::ofstream(hive, std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
  });
  EXPECT_EQ(h.RunInstaller(), 4);
  const std::string log = h.Log();
  EXPECT_NE(log.find("set pre registery fail"), std::string::npos) << log;
  EXPECT_NE(log.find("registry: HKLM hive " + hive.string() + ": open failed: file is not a database"),
            std::string::npos)
      << log;
}

// SIGKILL when the store SDK process sees a status word, then a second run ends installed.
class KillAtStage : public InstallerE2E, public ::testing::WithParamInterface<const char*> {};

TEST_P(KillAtStage, RerunEndsInstalled) {
  e2e::Harness h(GoodData());
  const std::string stage = GetParam();
  bool killed = false;
  h.RunInstaller([&](platform::process::Process& p) {
    if (killed) return;
    const auto words = h.StatusWords();
    if (std::find(words.begin(), words.end(), stage) != words.end()) {
      p.Terminate(9);
      killed = true;
    }
  });
  ASSERT_TRUE(killed) << "the run ended before " << stage;
  ASSERT_EQ(h.RunInstaller(), 0) << h.Log();
  EXPECT_TRUE(Installed(h)) << h.Log();
  EXPECT_FALSE(HasPartialDownloads(h.machine()));
  EXPECT_TRUE(fs::exists(h.Native(std::wstring(kComponents) + L"\\PlaynookEmulator\\setup_record.json")));
  // The rule the killed run left was taken over and removed by the second run.
  auto rules = platform::firewall::GetRules();
  ASSERT_TRUE(rules);
  EXPECT_FALSE(rules->Item(L"Cobblet Installer"));
}

INSTANTIATE_TEST_SUITE_P(Stages, KillAtStage, ::testing::Values("INIT", "complete", "BeginInstall", "Installing"));

}  // namespace
