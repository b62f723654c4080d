// The installer program with its window, end to end: started without the silent mode against the
// devbackend, the store SDK process and a fresh machine root, driven from this process the way a
// user would (tick the agreement, press install, close, confirm) through the window kit's
// automation channel. The offscreen video driver by default; once under Xvfb with X11.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <unistd.h>

#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "platform/ui_kit/automation.h"
#include "platform/ui_kit/window_finder.h"
#include "tests/e2e/e2e_harness.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/patience.h"
#include "tests/support/wait_for.h"

namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;
using nlohmann::json;
using test_support::Patience;
using test_support::ReadFile;
using test_support::WaitFor;
using namespace std::chrono_literals;

constexpr wchar_t kInstall[] = L"C:\\Program Files\\Morvane\\Playnook";
constexpr wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Playnook";
// Slow enough that the download is seen moving, fast enough for a quick test.
constexpr char kComponentRate[] = "70000";

using e2e::DataFolder;
const fs::path& GoodData() { return DataFolder("good", {}); }
const fs::path& SetupFailsData() { return DataFolder("setupfails", {.setup_exit_code = 1}); }

// The window of `cls` in the installer's process, once it is up (waiting Patience(timeout)).
std::optional<ui::WindowHandle> WaitWindow(platform::process::Process& p, const char* cls,
                                           std::chrono::milliseconds timeout = 30s) {
  std::optional<ui::WindowHandle> handle;
  WaitFor([&] { return (handle = ui::FindWindowByClass(cls)).has_value() || !p.IsRunning(); }, Patience(timeout));
  return handle;
}

std::string Ask(ui::WindowHandle w, const std::string& command) { return ui::Automate(w, command).value_or("<none>"); }

bool Installed(const e2e::Harness& h) {
  return ReadFile(h.Native(std::wstring(kInstall) + L"\\Application\\5.1.2.0\\MAIN_VERSION")).find("5.1.2.0") !=
         std::string::npos;
}

std::vector<std::string> InstallerStates(const e2e::Harness& h) {
  std::vector<std::string> out;
  for (const json& p : h.SdkPackets()) {
    if (p.value("msg_id", 0) != 80005) continue;
    json data = p["data"].is_string() ? json::parse(p["data"].get<std::string>()) : p["data"];
    out.push_back(data.value("state", ""));
  }
  return out;
}

// Starts the installer with its window and waits for the first frame.
struct WindowRun {
  WindowRun(e2e::Harness& h, std::vector<std::string> args) : process(h.StartInstaller(args)) {
    auto handle = WaitWindow(process, "cobblet_install");
    if (handle) window = *handle;
    WaitFor([&] { return Ask(window, "paints") != "0" || !process.IsRunning(); }, Patience(30s));
  }
  ~WindowRun() {
    if (process.Wait(0ms) == 259) {
      process.Terminate(1);
      process.Wait(Patience(5s));
    }
  }
  platform::process::Process process;
  ui::WindowHandle window = 0;
};

void UseWindowKit(e2e::Harness& h, const char* driver = "offscreen") {
  h.AddEnv(std::string("SDL_VIDEODRIVER=") + driver);
  h.AddEnv("PLAYNOOK_UI_AUTOMATION=1");
}

// Ticks the agreement and presses install, checking the start card on the way.
// The installing card's failure text once it shows (what the card shows after 60 s otherwise).
std::string FailureText(ui::WindowHandle w) {
  std::string text;
  WaitFor([&] { return (text = Ask(w, "text installing_precent_label")).starts_with("安装失败"); }, Patience(60s));
  return text;
}

void StartInstall(ui::WindowHandle w) {
  EXPECT_EQ(Ask(w, "visible install_start_card"), "1");
  EXPECT_EQ(Ask(w, "visible installing_card"), "0");
  EXPECT_EQ(Ask(w, "size"), "664 480");
  EXPECT_EQ(Ask(w, "enabled install_btn"), "0");  // not before the agreement is ticked
  EXPECT_EQ(Ask(w, "click install_btn"), "0");
  ASSERT_EQ(Ask(w, "click authorize_option"), "1");
  EXPECT_EQ(Ask(w, "selected authorize_option"), "1");
  EXPECT_EQ(Ask(w, "enabled install_btn"), "1");
  ASSERT_EQ(Ask(w, "click install_btn"), "1");
}

// The whole windowed install: start card, agreement, install, the installing card moving, the
// installed state and the hand-over.
void InstallFromTheStartCardToTheHandOver(e2e::Harness& h, int install_ui) {
  WindowRun run(h, {"--mode=0", "--install-ui=" + std::to_string(install_ui)});
  ASSERT_NE(run.window, 0u) << h.Log();
  StartInstall(run.window);
  EXPECT_EQ(Ask(run.window, "visible installing_card"), "1");
  EXPECT_EQ(Ask(run.window, "visible install_start_card"), "0");

  // The installing card while the install runs: the download text and the bar move (from the
  // skin's initial text on).
  const std::string initial = Ask(run.window, "text installing_precent_label");
  std::set<std::string> download_texts;
  std::set<int> bar_values;
  bool install_text_seen = false;
  while (run.process.Wait(5ms) == 259) {
    const std::string text = Ask(run.window, "text installing_precent_label");
    const std::string value = Ask(run.window, "value installing_progress");
    if (text != initial && text.find("正在下载") != std::string::npos) download_texts.insert(text);
    if (text.find("正在安装") != std::string::npos) install_text_seen = true;
    if (!value.empty() && value != "<none>" && value != "?") bar_values.insert(std::stoi(value));
  }
  EXPECT_EQ(run.process.Wait(0ms), 0u) << h.Log();
  EXPECT_GE(download_texts.size(), 2u) << "the download text did not move";
  EXPECT_GE(bar_values.size(), 2u) << "the bar did not move";
  EXPECT_TRUE(install_text_seen);
  for (const std::string& t : download_texts) EXPECT_TRUE(t.ends_with("，请稍候...")) << t;

  // The same installed state as the silent run.
  EXPECT_TRUE(Installed(h)) << h.Log();
  reg::Key key;
  EXPECT_EQ(reg::OpenKey(reg::Root::kLocalMachine, kUninstallKey, reg::kKeyRead, &key), reg::Status::kSuccess);
  EXPECT_EQ(h.StatusWords().back(), "Installed");
  const std::string log = h.Log();
  EXPECT_EQ(log.find("Installed with silent mode"), std::string::npos);
  EXPECT_NE(log.find("install_task exit, success"), std::string::npos) << log;
  bool desktop_link = false;
  for (const auto& e : fs::recursive_directory_iterator(h.machine())) {
    desktop_link = desktop_link || (e.path().parent_path().filename() == "Desktop" && e.path().extension() == ".lnk");
  }
  EXPECT_TRUE(desktop_link);

  // The hand-over: the store program was started with the pseudo-protocol.
  std::string record;
  WaitFor([&] {
    record = ReadFile(h.Native(std::wstring(kInstall) + L"\\Application\\5.1.2.0\\Playnook.exe.record"));
    return record.find('\n') != std::string::npos;
  }, Patience(10s));
  EXPECT_NE(record.find("Playnook://"), std::string::npos) << record;

  // The SDK process hears of the window's install only with install-ui 1.
  const auto states = InstallerStates(h);
  if (install_ui == 1) {
    // Sent in both namespaces; the peer listens in one of them.
    EXPECT_EQ(std::set<std::string>(states.begin(), states.end()), (std::set<std::string>{"start_install", "end_install"}));
    EXPECT_EQ(states.size(), 2u);
  } else {
    EXPECT_TRUE(states.empty());
  }
  // The window is gone with the process.
  EXPECT_FALSE(ui::FindWindowByClass("cobblet_install"));
}

class WindowE2E : public ::testing::TestWithParam<int> {};

TEST_P(WindowE2E, InstallFromTheStartCardToTheHandOver) {
  e2e::Harness h(GoodData(), json::array(), nullptr, {"--components-rate", kComponentRate});
  UseWindowKit(h);
  InstallFromTheStartCardToTheHandOver(h, GetParam());
}

TEST(WindowE2EX11, InstallOnARealXServer) {
  test_support::ScopedXvfb x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb is not installed or did not start";
  e2e::Harness h(GoodData(), json::array(), nullptr, {"--components-rate", kComponentRate});
  UseWindowKit(h, "x11");
  h.AddEnv("DISPLAY=" + x.display());
  InstallFromTheStartCardToTheHandOver(h, 0);
  EXPECT_EQ(h.Log().find("window kit unavailable"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(InstallUi, WindowE2E, ::testing::Values(0, 1),
                         [](const auto& info) { return "install_ui_" + std::to_string(info.param); });

// A failed install stays on the installing card with the error text until the user closes the
// window; the quit dialog's confirm ends the run with the worker's code.
// An app install with one bar: the product installs, the store gets the hand-over, its app
// progress moves the bar past the product's share, and its success ends the run.
TEST(WindowE2EAppInstall, StoreProgressThenSuccessEndsTheRun) {
  e2e::Harness h(GoodData(), json::array(), nullptr, {"--components-rate", kComponentRate});
  UseWindowKit(h);
  h.StartStore();
  auto state = [](const std::string& status, const std::string& percent) {
    return json{{"pkgname", "com.morvane.game"}, {"actualPkgname", "com.morvane.game"}, {"percent", percent},
                {"status", status}, {"completedLength", "0"}, {"totalLength", "0"}, {"downloadSpeed", "0"},
                {"engineProgress", false}};
  };
  const fs::path half = h.work() / "cue_half", no_number = h.work() / "cue_abc", done = h.work() / "cue_done";
  h.SendOnCue(10008, 50003, state("active", "0.5"), half);
  h.SendOnCue(10008, 50003, state("active", "abc"), no_number);
  h.SendOnCue(10008, 50003, state("Installed", "1"), done);
  WindowRun run(h, {"--mode=0", R"(--from-source={"ctrl_code":4,"app_id":"com.morvane.game","app_type":0,)"
                                R"("client_type":1,"channel_id":1000282146,"pullup_type":2})"});
  ASSERT_NE(run.window, 0u) << h.Log();
  StartInstall(run.window);

  auto hand_over = [&] {
    for (const json& p : h.StorePackets()) {
      const json data = p["data"].is_string() ? json::parse(p["data"].get<std::string>()) : p["data"];
      const std::string url = data.value("content", "");
      if (url.starts_with("Playnook://app/installAndNoticeDownloader?") && url.find("pkgname=com.morvane.game") !=
                                                                               std::string::npos) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(WaitFor(hand_over, Patience(120s))) << h.Log();
  EXPECT_TRUE(Installed(h)) << h.Log();
  EXPECT_TRUE(run.process.IsRunning());

  test_support::WriteFile(half, "");
  EXPECT_TRUE(WaitFor([&] { return Ask(run.window, "value installing_progress") == "59"; }, Patience(20s))) << h.Log();
  EXPECT_EQ(Ask(run.window, "text installing_precent_label"), "59.00% 正在下载，请稍候...");
  test_support::WriteFile(no_number, "");
  EXPECT_FALSE(WaitFor([&] { return h.Log().find("app download progress: abc") != std::string::npos; }, 2s));
  EXPECT_EQ(Ask(run.window, "value installing_progress"), "59");

  test_support::WriteFile(done, "");
  EXPECT_TRUE(WaitFor([&] { return run.process.Wait(0ms) != 259; }, Patience(30s))) << h.Log();
  EXPECT_EQ(run.process.Wait(0ms), 0u) << h.Log();
  EXPECT_NE(h.Log().find("app install complete"), std::string::npos);
}

// The store's stop while the close is locked by the app's download past 90 %: the window closes
// and the installer ends with the product's code (installed: 0).
TEST(WindowE2EAppInstall, StoreStopWhileTheCloseIsLockedEndsTheRun) {
  e2e::Harness h(GoodData(), json::array(), nullptr, {"--components-rate", kComponentRate});
  UseWindowKit(h);
  h.StartStore();
  const fs::path late = h.work() / "cue_late", stop = h.work() / "cue_stop";
  h.SendOnCue(10008, 50003,
              json{{"pkgname", "com.morvane.game"}, {"actualPkgname", "com.morvane.game"}, {"percent", "0.95"},
                   {"status", "active"}, {"completedLength", "0"}, {"totalLength", "0"}, {"downloadSpeed", "0"},
                   {"engineProgress", false}},
              late);
  h.SendOnCue(10008, 50002, json{{"code", 2}, {"app_id", "com.morvane.game"}}, stop);
  WindowRun run(h, {"--mode=0", R"(--from-source={"ctrl_code":4,"app_id":"com.morvane.game","app_type":0,)"
                                R"("client_type":1,"channel_id":1000282146,"pullup_type":2})"});
  ASSERT_NE(run.window, 0u) << h.Log();
  StartInstall(run.window);
  // The product installed and the app handed to the store.
  ASSERT_TRUE(WaitFor([&] { return h.Log().find("send install app protocol") != std::string::npos; }, Patience(120s)))
      << h.Log();
  EXPECT_TRUE(Installed(h));
  test_support::WriteFile(late, "");
  ASSERT_TRUE(WaitFor([&] { return Ask(run.window, "visible close_btn") == "0"; }, Patience(20s))) << h.Log();
  test_support::WriteFile(stop, "");
  EXPECT_TRUE(WaitFor([&] { return run.process.Wait(0ms) != 259; }, Patience(30s))) << h.Log();
  EXPECT_EQ(run.process.Wait(0ms), 0u) << h.Log();
  EXPECT_NE(h.Log().find("[user-ctrl] stop"), std::string::npos) << h.Log();
}

// The installer killed while the store checks the device, then started again with its
// auto-continue task: the product is not installed twice, the device check is asked again, and
// the store's pass hands the app over; the run ends once the store's process is gone.
TEST(WindowE2EAppInstall, KilledDuringTheDeviceCheckContinuesWithItsTask) {
  e2e::Harness h(GoodData(), json::array(), nullptr, {"--components-rate", kComponentRate});
  UseWindowKit(h);
  h.StartStore();
  auto urls = [&](const std::string& prefix) {
    int n = 0;
    for (const json& p : h.StorePackets()) {
      const json data = p["data"].is_string() ? json::parse(p["data"].get<std::string>()) : p["data"];
      if (data.value("content", "").starts_with(prefix)) ++n;
    }
    return n;
  };
  const std::string device_check = "Playnook://client/openDeviceCheck?isSdk=0&source=installer&pkgname=com.morvane.game";
  const fs::path task = h.Native(L"C:\\Program Files\\Morvane\\PlaynookData\\continue_install_task\\task.json");
  {
    WindowRun run(h, {"--mode=0", R"(--from-source={"ctrl_code":5,"app_id":"com.morvane.game",)"
                                  R"("app_type":0,"client_type":0,"channel_id":1000282146,"pullup_type":2})"});
    ASSERT_NE(run.window, 0u) << h.Log();
    StartInstall(run.window);
    ASSERT_TRUE(WaitFor([&] { return urls(device_check) == 1; }, Patience(90s))) << h.Log();
    EXPECT_TRUE(Installed(h));
    EXPECT_TRUE(fs::exists(task));
    run.process.Terminate(9);
    run.process.Wait(Patience(5s));
  }
  const fs::path passed = h.work() / "cue_passed";
  h.SendOnCue(10008, 50005, json{{"result", 3}}, passed);
  WindowRun run(h, {"--mode=0", "--auto-continue-install", "1"});
  ASSERT_NE(run.window, 0u) << h.Log();
  ASSERT_TRUE(WaitFor([&] { return urls(device_check) == 2; }, Patience(60s))) << h.Log();
  test_support::WriteFile(passed, "");
  ASSERT_TRUE(WaitFor([&] { return urls("Playnook://app/installAndNoticeDownloader?") == 1; }, Patience(20s)))
      << h.Log();
  EXPECT_FALSE(fs::exists(task));
  EXPECT_TRUE(run.process.IsRunning());
  // The store goes away: the completion card after the watcher's pauses ends the run.
  test_support::WriteFile(h.work() / "stop", "");
  EXPECT_TRUE(WaitFor([&] { return run.process.Wait(0ms) != 259; }, Patience(40s))) << h.Log();
  EXPECT_EQ(run.process.Wait(0ms), 0u) << h.Log();
  EXPECT_TRUE(Installed(h));
  // The continued start found the product installed and ran no install of its own.
  EXPECT_NE(h.Log().find("already install fully kivo. no actual install"), std::string::npos) << h.Log();
}

TEST(WindowE2EFailure, ErrorTextThenCloseWithConfirm) {
  e2e::Harness h(SetupFailsData());
  UseWindowKit(h);
  WindowRun run(h, {"--mode=0"});
  ASSERT_NE(run.window, 0u) << h.Log();
  StartInstall(run.window);
  const std::string text = FailureText(run.window);
  ASSERT_EQ(text, "安装失败，请重试[3]") << h.Log();
  EXPECT_EQ(Ask(run.window, "color installing_precent_label"), "00FF3F3F");
  EXPECT_EQ(Ask(run.window, "visible close_btn"), "1");
  EXPECT_EQ(Ask(run.window, "enabled close_btn"), "1");
  EXPECT_EQ(run.process.Wait(500ms), 259u) << "the window stays until the user closes it";

  ASSERT_EQ(Ask(run.window, "click close_btn"), "1");
  auto dialog = WaitWindow(run.process, "cobblet_install_messagebox");
  ASSERT_TRUE(dialog);
  EXPECT_EQ(Ask(*dialog, "text title_label"), "退出安装");
  EXPECT_EQ(Ask(*dialog, "text content_label"), "确定要退出安装墨帆玩舍程序吗？");
  ASSERT_EQ(Ask(*dialog, "click confirm_btn"), "1");
  EXPECT_EQ(run.process.Wait(Patience(30s)), 3u) << h.Log();
  EXPECT_FALSE(Installed(h));
}

// Bit 3 of the flag word on a new install: the failure dialog, then the cancel-install
// uninstaller, and the run ends by itself.
TEST(WindowE2EFailure, NewInstallFailureShowsTheDialogAndUninstalls) {
  e2e::Harness h(SetupFailsData());
  UseWindowKit(h);
  WindowRun run(h, {"--mode=0", R"(--from-source={"ctrl_code":8})"});
  ASSERT_NE(run.window, 0u) << h.Log();
  StartInstall(run.window);
  auto dialog = WaitWindow(run.process, "cobblet_install_messagebox", 60s);
  ASSERT_TRUE(dialog) << h.Log();
  EXPECT_EQ(Ask(*dialog, "text title_label"), "墨帆星仓安装失败");
  EXPECT_EQ(Ask(*dialog, "text content_label"), "请重新安装");
  EXPECT_EQ(Ask(*dialog, "text confirm_btn"), "取消安装");
  EXPECT_EQ(Ask(*dialog, "visible cancel_btn"), "0");
  EXPECT_EQ(Ask(run.window, "text installing_precent_label"), "安装失败，请重试[3]");
  ASSERT_EQ(Ask(*dialog, "click confirm_btn"), "1");
  EXPECT_EQ(run.process.Wait(Patience(30s)), 3u) << h.Log();
  // The cancel-install uninstaller was asked for after the install task ended; the failed install
  // already removed the product's registration, so it finds no uninstaller to start.
  const std::string log = h.Log();
  const auto task_end = log.find("install_task exit, success");
  ASSERT_NE(task_end, std::string::npos) << log;
  EXPECT_NE(log.find("uninstaller not exist.", task_end), std::string::npos) << log;
}

// The product installed but not fully (the store's user-interface module only in its backup): the
// window opens with the switch's 50% on its installing card and no expand controls, and the install
// button runs the switch to normal mode, which ends fully installed with the store asked to show
// itself as the pull-up type says.
TEST(WindowE2EReinstall, InstalledButNotFullySwitchesToNormalModeInTheWindow) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    json show;
  } cases[] = {
      {"pull-up type 1 (the install source's)", {}, {{"show_tray", true}, {"show_main_window", true}}},
      {"pull-up type 3", {R"(--from-source={"pullup_type":3})"}, {{"show_tray", false}, {"show_main_window", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Harness h(GoodData());
    e2e::InstallReduced(h, true);
    if (HasFatalFailure()) return;
    UseWindowKit(h);
    const std::size_t log_mark = h.Log().size();
    std::vector<std::string> args = {"--mode=0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    WindowRun run(h, args);
    ASSERT_NE(run.window, 0u) << h.Log();
    EXPECT_EQ(Ask(run.window, "visible install_start_card"), "1");
    EXPECT_EQ(Ask(run.window, "visible expand_btn"), "0");
    EXPECT_EQ(Ask(run.window, "visible expand_label"), "0");
    EXPECT_EQ(Ask(run.window, "text installing_precent_label"), "50.00% 正在下载，请稍候...");
    EXPECT_EQ(Ask(run.window, "value installing_progress"), "50");
    ASSERT_EQ(Ask(run.window, "click authorize_option"), "1");
    ASSERT_EQ(Ask(run.window, "click install_btn"), "1");
    EXPECT_EQ(run.process.Wait(Patience(60s)), 0u) << h.Log();

    const std::string log = h.Log();
    EXPECT_NE(log.find("installed but not fully, switch to normal mode", log_mark), std::string::npos) << log;
    EXPECT_EQ(log.find("Installed with silent mode", log_mark), std::string::npos);
    EXPECT_EQ(ReadFile(h.Native(e2e::kStoreUiModule)), "store ui module");
    reg::Key key;
    EXPECT_EQ(reg::OpenKey(reg::Root::kLocalMachine, kUninstallKey, reg::kKeyRead, &key), reg::Status::kSuccess);
    for (const auto& path : h.BackendPaths()) EXPECT_EQ(path.find("/v3/pral_client_update"), std::string::npos);
    const auto shows = e2e::ShowRequests(h);
    ASSERT_EQ(shows.size(), 1u) << log;
    EXPECT_EQ(shows[0]["data"], c.show);
    EXPECT_TRUE(h.WaitForEvent("installer_install_complete", {{"error_code", "0"}, {"duration_time", "0"}}));
  }
}

// The same machine with the module's backup missing as well: the switch fails in the window as an
// install does, and no empty module stands in for the missing one.
TEST(WindowE2EReinstall, MissingBackupFailsInTheWindowWithoutAnEmptyModule) {
  e2e::Harness h(GoodData());
  e2e::InstallReduced(h, false);
  if (HasFatalFailure()) return;
  UseWindowKit(h);
  WindowRun run(h, {"--mode=0"});
  ASSERT_NE(run.window, 0u) << h.Log();
  StartInstall(run.window);
  const std::string text = FailureText(run.window);
  ASSERT_EQ(text, "安装失败，请重试[107]") << h.Log();
  EXPECT_EQ(Ask(run.window, "color installing_precent_label"), "00FF3F3F");
  ASSERT_EQ(Ask(run.window, "click close_btn"), "1");
  auto dialog = WaitWindow(run.process, "cobblet_install_messagebox");
  ASSERT_TRUE(dialog);
  ASSERT_EQ(Ask(*dialog, "click confirm_btn"), "1");
  EXPECT_EQ(run.process.Wait(Patience(30s)), 107u) << h.Log();

  const std::string log = h.Log();
  EXPECT_NE(log.find("the backup is missing"), std::string::npos) << log;
  EXPECT_NE(log.find("switch to normal mode fail"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(h.Native(e2e::kStoreUiModule)));
  EXPECT_TRUE(e2e::ShowRequests(h).empty());
  EXPECT_TRUE(h.WaitForEvent("installer_install_complete", {{"error_code", "107"}}));
  EXPECT_TRUE(h.WaitForEvent("qv_error", {{"error_code", "107"}}));
}

// A windowed run whose folder dialog is a stand-in answering with D:\Games.
struct PickedRun {
  explicit PickedRun(e2e::Harness& h) : drive_d(h.work() / "drive_d") {
    UseWindowKit(h);
    fs::create_directories(drive_d / "Games");
    h.AddDrive(L'D', drive_d);
    const fs::path bin = h.work() / "bin";
    fs::create_directories(bin);
    test_support::WriteFile(bin / "zenity", "#!/bin/sh\necho '" + (drive_d / "Games").string() + "'\n");
    fs::permissions(bin / "zenity", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    const char* path = std::getenv("PATH");
    h.AddEnv("PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    run.emplace(h, std::vector<std::string>{"--mode=0"});
  }
  // Ticks the agreement, opens the custom card and picks the folder.
  void Pick(e2e::Harness& h) {
    ASSERT_NE(run->window, 0u) << h.Log();
    ASSERT_EQ(Ask(run->window, "click authorize_option"), "1");
    ASSERT_EQ(Ask(run->window, "click expand_label"), "1");
    EXPECT_EQ(Ask(run->window, "visible custom_install_card"), "1");
    ASSERT_EQ(Ask(run->window, "click browse_btn"), "1");
    std::string picked;
    ASSERT_TRUE(WaitFor([&] { return (picked = Ask(run->window, "text install_path_edit")) == "D:\\Games\\Playnook"; },
                        Patience(10s)))
        << picked << h.Log();
  }
  fs::path drive_d;
  std::optional<WindowRun> run;
};

// The custom card's folder picker (the desktop's dialog, here a stand-in that answers with a
// folder of the second drive): the install ends installed in the picked folder's "Playnook",
// with its data beside it.
TEST(WindowE2ECustomCard, PickedFolderOnTheSecondDriveIsWhereTheProductGoes) {
  e2e::Harness h(GoodData());
  PickedRun picked(h);
  picked.Pick(h);
  if (HasFatalFailure()) return;
  const fs::path drive_d = picked.drive_d;
  WindowRun& run = *picked.run;
  ASSERT_EQ(Ask(run.window, "click install_btn"), "1");
  EXPECT_EQ(run.process.Wait(Patience(120s)), 0u) << h.Log();

  EXPECT_NE(ReadFile(drive_d / "Games" / "Playnook" / "Application" / "5.1.2.0" / "MAIN_VERSION").find("5.1.2.0"),
            std::string::npos)
      << h.Log();
  EXPECT_TRUE(fs::is_directory(drive_d / "Games" / "PlaynookData"));
  EXPECT_FALSE(Installed(h)) << "nothing in the default directory";
}

}  // namespace
