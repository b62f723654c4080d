// The installer window during an app install (offscreen driver), with the fake store (role 40001,
// running as "Playnook.exe") recording what reaches it: the version gate between the direct
// hand-over and the device check, the device-check results 9 to 12, the store watcher and the
// completion card, the hand-over that cannot start the store, the store's app status (one bar,
// the close lock, the error dialogs) and installer parameters while hidden.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <nlohmann/json.hpp>

#include "platform/machine/machine.h"
#include "platform/process/process.h"
#include "platform/resources/resources.h"
#include "platform/text/text.h"
#include "platform/ui_kit/kit.h"
#include "platform/ui_kit/skin_archive.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_mark.h"
#include "src/common/base/registry_util.h"
#include "src/common/ipc/ipc_context.h"
#include "src/global_config.h"
#include "src/tool/auto_continue_install.h"
#include "src/tool/check_environment.h"
#include "src/wrapper/install_window.h"
#include "tests/src/wrapper/window_peers.h"
#include "tests/src/wrapper/window_test_env.h"
#include "tests/platform/ui_kit/ui_test_env.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/patience.h"
#include "tests/support/stuck_call.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/wait_for.h"
#include "tests/support/scoped_api_base.h"
#include "tests/support/scoped_override.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::Patience;
using test_support::WaitFor;

// The exact URL the store must receive when completion leads to the device check. The gate and
// result tests compare it whole, so any change in how the window builds it (parameter order,
// encoding, the silent or source values) fails them.
constexpr char kDeviceCheckUrl[] =
    "Playnook://client/openDeviceCheck?isSdk=0&source=installer&pkgname=com.game&silent=1&report_info="
    "%7B%22is_relate_engine%22%3Afalse%2C%22is_request_envtest%22%3Atrue%2C%22is_show_progress%22%3Atrue%7D";

// Writable options of the configuration singleton. Tests change single fields here after
// AppInstall has set the base options and before the window opens, so the window reads the changed
// values.
InstallerOptions& Options() { return GlobalConfig::GetInstance().MutableOptionsForTesting(); }

// The dialogs the window asked for, all confirmed.
using window_test::Dialogs;
using window_test::Store;
using window_test::WatchPauses;
using window_test::LogText;

using window_test::Logged;
using window_test::RunUntil;

// An app install shown with one bar; `flags` adds the check-environment and uninstall bits.
void AppInstall(std::uint32_t flags) { window_test::AppInstallOptions("com.game", 0, flags); }

// An installed product with this main version (none: a new install).
void InstalledProduct(const std::wstring& main_version) {
  // An empty version writes nothing, so the registry holds no main or emulator version and the
  // window treats the run as a new install, as in the new-install gate case.
  if (main_version.empty()) return;
  const MultiInst& mi = MultiInst::GetInstance();
  // A failed ASSERT in a void helper returns only from this helper. The calling test then goes on
  // with the product partly written.
  ASSERT_TRUE(base::RegWriteString(base::kHkeyLocalMachine, mi.GetRegistryKey(kComponentMain), L"Version", main_version));
  // The emulator version is the same for every case. Only the main version differs between cases.
  ASSERT_TRUE(
      base::RegWriteString(base::kHkeyLocalMachine, mi.GetRegistryKey(kComponentEmulator), L"Version", L"5.1.2.0"));
  // The version folder of the emulator component. Both executables are written into it with one
  // byte each, so that they exist on disk there.
  const std::wstring dir = mi.GetComponentVersionPath(kComponentEmulator, true);
  for (const wchar_t* name : {L"Playnook.exe", L"PlaynookEmulator.exe"}) {
    // Each file name is appended with a backslash to the machine path, then mapped to a native
    // path for the file system calls.
    const fs::path native = platform::machine::ToNativePath(dir + L"\\" + name);
    // std::ofstream does not create folders, so the parent is created first.
    fs::create_directories(native.parent_path());
    std::ofstream(native) << "x";
  }
}

// A window on its installing card, as the install button leaves it.
std::shared_ptr<InstallWindow> InstallingWindow() {
  // The window opens on its first card. ToInstallingCard then leaves it where the install button
  // would, so each test starts from the installing card.
  auto w = window_test::OpenWindow();
  window_test::ToInstallingCard(*w);
  return w;
}

// The notify is called from a thread of its own, as a messaging handler would call it, and that
// thread is joined at once, so capturing by reference is fine. RunUntilIdle then runs whatever the
// notify queued for the window's thread, so its effects are visible when Deliver returns.
void Deliver(InstallWindow& w, const InstallCtrlInfo& info) {
  std::thread([&] { w.NotifyInstallCtrl(info); }).join();
  ui::RunUntilIdle();
}

// The message stays nullopt unless given. The failed case with a message uses this to set the
// dialog's title.
InstallCtrlInfo Ctrl(int code, std::optional<std::string> message = std::nullopt) {
  InstallCtrlInfo info;
  info.code = code;
  info.message = std::move(message);
  return info;
}

// The auto-continue task file. Whether it exists shows whether the device check wrote a task to
// resume the install.
fs::path TaskFile() { return platform::machine::ToNativePath(ContinueInstallTaskPath()); }

// ---- the version gate ----

struct GateCase {
  const char* name;
  // This string is passed straight to InstalledProduct, which writes nothing when it is empty.
  const wchar_t* main_version;  // empty: not installed before
  std::uint32_t flags;
  // The expected outcome: true means the device-check URL comes first, false means the direct
  // hand-over does.
  bool device_check;
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class VersionGate : public ::testing::TestWithParam<GateCase> {};

// One completion control, and the first URL the fake store records decides the path. Each path
// then has its own checks of the window state, the task file and the log.
TEST_P(VersionGate, DeviceCheckOrDirectHandOver) {
  const GateCase& c = GetParam();
  InstalledProduct(c.main_version);
  AppInstall(c.flags);
  Dialogs dialogs;
  WatchPauses pauses;
  Store store;
  auto w = InstallingWindow();
  // Completion is the point where the window chooses between the device check and the direct
  // hand-over.
  Deliver(*w, Ctrl(kCtrlComplete));
  ASSERT_TRUE(store.WaitForUrls(1));
  const std::string url = store.Urls().at(0);
  if (c.device_check) {
    // The device-check path: the check stays running, its task file exists and the window is not
    // stopping while the store answers.
    EXPECT_EQ(url, kDeviceCheckUrl);
    EXPECT_TRUE(w->environment_check_running());
    EXPECT_TRUE(fs::exists(TaskFile()));
    EXPECT_TRUE(Logged("check env require"));
    EXPECT_FALSE(w->stopping());
  } else {
    // rfind with position 0 is a prefix test: the URL must start with the direct hand-over path.
    EXPECT_EQ(url.rfind("Playnook://app/installAndNoticeDownloader?", 0), 0u) << url;
    EXPECT_NE(url.find("pkgname=com.game"), std::string::npos);
    EXPECT_FALSE(w->environment_check_running());
    EXPECT_FALSE(fs::exists(TaskFile()));
    // The log line holds both conditions. For example, below_threshold logs is_support false and
    // config true, while no_check_asked logs is_support true and config false. Either one being
    // false is enough to skip the check.
    EXPECT_TRUE(Logged(fmt::format("not do env check. is_support:{} config:{}",
                                         std::wstring_view(c.main_version) != L"3.0.80.0",
                                         (c.flags & kFlagRequestEnvTest) != 0)));
    // The watcher keeps the window while the store runs, and moves it to the completion card once
    // the store's process is gone.
    EXPECT_TRUE(RunUntil([&] { return pauses.Taken().size() >= 4; }, Patience(10s)));
    EXPECT_FALSE(w->stopping());
    // Ending the fake store's process is what lets the watcher move the window to the completion
    // card, which closes it.
    store.End();
    EXPECT_TRUE(RunUntil([&] { return w->IsClosed(); }, Patience(10s)));
    EXPECT_EQ(w->current_card(), kCardComplete);
    const auto taken = pauses.Taken();
    ASSERT_GE(taken.size(), 2u);
    // The first two pauses are each five seconds.
    EXPECT_EQ(taken[0], 5s);
    EXPECT_EQ(taken[1], 5s);
  }
  // Neither path changes the run's exit code.
  EXPECT_EQ(GlobalConfig::GetInstance().session().exit_code.load(), 0);
  EXPECT_TRUE(dialogs.shown.empty());
  // Stop must end a check that is still running. After it, no check runs on either path.
  w->Stop();
  EXPECT_FALSE(w->environment_check_running());
}

INSTANTIATE_TEST_SUITE_P(
    Completion, VersionGate,
    ::testing::Values(GateCase{"below_threshold_hands_over_directly", L"3.0.80.0", kFlagRequestEnvTest, false},
                      GateCase{"at_threshold_runs_the_device_check", L"3.0.91.0", kFlagRequestEnvTest, true},
                      GateCase{"new_install_runs_the_device_check", L"", kFlagRequestEnvTest, true},
                      GateCase{"no_check_asked_hands_over_directly", L"3.0.91.0", 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// With continue_count at 3, the same device-check URL is still sent, but no task file is written
// and the auto-continue line is not logged.
TEST(DeviceCheck, ContinueCountAtTheLimitWritesNoTaskButStillChecks) {
  AppInstall(kFlagRequestEnvTest);
  Options().continue_count = 3;
  Dialogs dialogs;
  Store store;
  auto w = InstallingWindow();
  Deliver(*w, Ctrl(kCtrlComplete));
  ASSERT_TRUE(store.WaitForUrls(1));
  EXPECT_EQ(store.Urls().at(0), kDeviceCheckUrl);
  EXPECT_FALSE(fs::exists(TaskFile()));
  ASSERT_TRUE(Logged("LaunchMarketEx:Playnook://client/openDeviceCheck"));
  EXPECT_EQ(LogText().find("is ok to auto continue install"), std::string::npos);
  w->Stop();
}

// ---- the device-check results ----

struct ResultCase {
  const char* name;
  int code;
  std::optional<std::string> message;
  bool store_installed;
  // These bits are ORed onto kFlagRequestEnvTest, which every case needs for the check to run at
  // all.
  std::uint32_t extra_flags;
  // What follows: the dialog's card (empty: none), its title and confirm text, the uninstaller,
  // the hand-over to the store.
  const char* card;
  const wchar_t* title;
  const wchar_t* confirm;
  bool uninstalls;
  bool hands_over;
};

void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

class DeviceCheckResult : public ::testing::TestWithParam<ResultCase> {};

// Completion starts the check. The case's result then ends it, removes the task file and chooses
// the dialog, the uninstall and the hand-over. A second result, code 12, must then be discarded
// without a new dialog or state change.
TEST_P(DeviceCheckResult, FirstResultCountsAndALaterOneIsDiscarded) {
  const ResultCase& c = GetParam();
  if (c.store_installed) InstalledProduct(L"3.0.91.0");
  AppInstall(kFlagRequestEnvTest | c.extra_flags);
  Dialogs dialogs;
  WatchPauses pauses;
  bool uninstalled = false;
  // The uninstaller is replaced for the scope of the test. Nothing is uninstalled; only the flag
  // records that the window asked for it.
  test_support::ScopedOverride<std::function<void()>> uninstall(SetUninstallForTesting,
                                                                 [&] { uninstalled = true; });
  Store store;
  auto w = InstallingWindow();
  Deliver(*w, Ctrl(kCtrlComplete));
  ASSERT_TRUE(store.WaitForUrls(1));
  ASSERT_TRUE(w->environment_check_running());
  ASSERT_TRUE(fs::exists(TaskFile()));

  // The first result stops the check thread and deletes the task file before the window acts on
  // the result.
  Deliver(*w, Ctrl(c.code, c.message));
  EXPECT_FALSE(w->environment_check_running());
  EXPECT_FALSE(fs::exists(TaskFile()));
  EXPECT_TRUE(Logged(fmt::format("[check env] result {} is_already_handled false is_required_check_env true",
                                       c.code)));
  EXPECT_TRUE(Logged("check environment thread stoped"));
  // An empty card in the table means no dialog is expected.
  if (c.card[0] == '\0') {
    EXPECT_TRUE(dialogs.shown.empty());
  } else {
    ASSERT_EQ(dialogs.shown.size(), 1u);
    const MessageBoxRequest& r = dialogs.shown[0];
    EXPECT_EQ(r.card, c.card);
    EXPECT_EQ(r.source_card, kCardInstalling);
    EXPECT_EQ(r.parent, w->window_handle());
    EXPECT_EQ(r.title, c.title);
    EXPECT_EQ(r.confirm, c.confirm);
    // An empty cancel text means the dialog offers only its confirm button.
    EXPECT_EQ(r.cancel, L"");
  }
  EXPECT_EQ(uninstalled, c.uninstalls);
  // A passed check sends a second URL to the store, the direct hand-over, and the window keeps
  // running with the app handed off.
  if (c.hands_over) {
    EXPECT_TRUE(w->app_hand_off());
    ASSERT_TRUE(store.WaitForUrls(2));
    EXPECT_EQ(store.Urls().at(1).rfind("Playnook://app/installAndNoticeDownloader?", 0), 0u);
    EXPECT_FALSE(w->stopping());
  } else {
    EXPECT_TRUE(w->stopping());
    EXPECT_TRUE(w->IsClosed());
  }

  // A second result changes nothing (handled as the window would, closed or not).
  const std::size_t dialogs_before = dialogs.shown.size();
  // This is called directly on the test thread, not through the notify, so it works whether the
  // window is closed or not. The log must show the result as already handled.
  w->OnInstallCtrl(Ctrl(kCtrlEnvCheckFailed));
  ui::RunUntilIdle();
  EXPECT_EQ(dialogs.shown.size(), dialogs_before);
  EXPECT_TRUE(Logged("[check env] result 12 is_already_handled true"));
  EXPECT_TRUE(Logged("discard check environment result"));
  if (c.hands_over) {
    EXPECT_FALSE(w->stopping());
    // The store goes away: the watcher brings the completion card, which closes the window.
    store.End();
    EXPECT_TRUE(RunUntil([&] { return w->IsClosed(); }, Patience(10s)));
    EXPECT_EQ(w->current_card(), kCardComplete);
  }
}

// Code 9 hands over. Code 10 shows the cancel card only with the product installed; on a new
// install, the kFlagCancelInstallOnQuit bit decides a silent uninstall. Code 11 shows the failed
// card and uninstalls a new install. Code 12's message becomes the failed card's title.
INSTANTIATE_TEST_SUITE_P(
    Codes, DeviceCheckResult,
    ::testing::Values(
        ResultCase{"passed_hands_the_app_over", 9, std::nullopt, false, 0, "", L"", L"", false, true},
        ResultCase{"cancelled_with_the_product_installed", 10, std::nullopt, true, kFlagCancelInstallOnQuit,
                   "check_env_cancel_card", L"已为你取消安装", L"完成", false, false},
        ResultCase{"cancelled_new_install_with_bit3_uninstalls", 10, std::nullopt, false, kFlagCancelInstallOnQuit, "",
                   L"", L"", true, false},
        ResultCase{"cancelled_new_install_without_bit3", 10, std::nullopt, false, 0, "", L"", L"", false, false},
        ResultCase{"no_answer_new_install_with_bit3_uninstalls", 11, std::nullopt, false, kFlagCancelInstallOnQuit,
                   "check_env_failed_card", L"环境检测不支持", L"取消安装", true, false},
        ResultCase{"failed_with_the_store_message", 12, std::string("显卡不支持"), true, kFlagCancelInstallOnQuit,
                   "check_env_failed_card", L"显卡不支持", L"取消安装", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a device check held up past its time-outs ----

// The store's state query does not come back (here for 10 s). What reaches the window meanwhile
// (the store's result and then its stop, or its stop alone) is acted on within the check's stop
// wait: the window closes, and the check ends by itself once its query returns.
struct StuckCheckCase {
  const char* name;
  // The codes are sent in this order from one thread, one after the other.
  std::vector<int> codes;  // delivered together to the window's thread
};

void PrintTo(const StuckCheckCase& c, std::ostream* os) { *os << c.name; }

class StuckDeviceCheck : public ::testing::TestWithParam<StuckCheckCase> {};

// The check thread is held inside the store-state query. The codes must still close the window
// within the check's stop wait instead of waiting for the query to return.
TEST_P(StuckDeviceCheck, StoreStopIsActedOnWithinTheStopWait) {
  // Enter blocks the query until Release and records that it was entered and that it returned.
  auto query = std::make_shared<test_support::StuckCall>();
  EnvCheckDeps deps;
  // After release, the query reports no state (nullopt).
  deps.query_store_state = [query]() -> std::optional<json> {
    query->Enter();
    return std::nullopt;
  };
  // The replaced dependencies hold for this test only; the window's check uses them when it
  // starts.
  test_support::ScopedOverride<EnvCheckDeps> stuck(SetEnvCheckDepsForTesting, deps);
  AppInstall(kFlagRequestEnvTest);
  Dialogs dialogs;
  WatchPauses pauses;
  Store store;
  auto w = InstallingWindow();
  Deliver(*w, Ctrl(kCtrlComplete));
  ASSERT_TRUE(store.WaitForUrls(1));
  // The check thread is now blocked in the query, so the codes reach a check that cannot answer.
  ASSERT_TRUE(query->WaitEntered(20s));

  const auto start = std::chrono::steady_clock::now();
  std::thread([&] {
    for (int code : GetParam().codes) w->NotifyInstallCtrl(Ctrl(code));
  }).join();
  EXPECT_TRUE(RunUntil([&] { return w->IsClosed(); }, 20s));
  // One second of slack over the stop wait allows for scheduling and for the UI loop.
  EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kEnvCheckStopWaitMs) + 1s);
  // The window closes while its check thread is still inside the query, and the log says so.
  EXPECT_TRUE(Logged("check environment thread still runs"));
  // Releasing the query must let the check thread leave it by itself. WaitReturned confirms that
  // it did.
  query->Release();
  EXPECT_TRUE(query->WaitReturned(10s));
  EXPECT_TRUE(dialogs.shown.empty());
}

// The second case sends only the code that follows the result in the first case.
INSTANTIATE_TEST_SUITE_P(Stop, StuckDeviceCheck,
                         ::testing::Values(StuckCheckCase{"result_then_stop", {kCtrlEnvCheckPassed, 14}},
                                           StuckCheckCase{"stop_alone", {14}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without kFlagRequestEnvTest no check was requested, so a failed result shows no dialog and does
// not stop the run.
TEST(DeviceCheck, ResultWithoutARequestedCheckIsDiscarded) {
  AppInstall(0);
  Dialogs dialogs;
  auto w = InstallingWindow();
  Deliver(*w, Ctrl(kCtrlEnvCheckFailed));
  EXPECT_TRUE(dialogs.shown.empty());
  EXPECT_FALSE(w->stopping());
  EXPECT_TRUE(Logged("discard check environment result"));
}

// ---- the hand-over that cannot start the store ----

TEST(HandOverFailure, StoreThatCannotStartGivesError105AndTheWindowStays) {
  // This test sets up no fake Store. The completion hand-over must then end with exit code 105
  // shown on the installing label.
  AppInstall(0);
  Dialogs dialogs;
  auto w = InstallingWindow();
  Deliver(*w, Ctrl(kCtrlComplete));
  ASSERT_TRUE(RunUntil([&] { return GlobalConfig::GetInstance().session().exit_code.load() == 105; }, 10s));
  EXPECT_TRUE(RunUntil(
      [&] { return platform::text::WideToUtf8(w->FindControl("installing_precent_label")->GetText()) == "安装失败，请重试[105]"; },
      5s));
  EXPECT_TRUE(Logged("LaunchMarketInstallAppOrLaunchApp fail!!"));
  EXPECT_FALSE(w->stopping());
  EXPECT_FALSE(w->IsClosed());
  // The failure leaves the close button usable, so the user can still leave.
  EXPECT_FALSE(w->close_locked());
  // The user closes it (the quit dialog confirmed); the run keeps its exit code.
  w->OnClose();
  ui::RunUntilIdle();
  EXPECT_TRUE(w->IsClosed());
  EXPECT_EQ(GlobalConfig::GetInstance().session().exit_code.load(), 105);
}


// ---- the store's app status ----

AppInstallCtrlInfo AppState(const std::string& state, const std::string& percent = "",
                            std::optional<int32_t> code = std::nullopt, const std::string& pkgname = "com.game") {
  AppInstallCtrlInfo info;
  info.pkgname = pkgname;
  info.state = state;
  info.percent = percent;
  info.code = code;
  return info;
}

// Same pattern as Deliver: the notify runs from another thread and the UI loop then runs what it
// queued.
void DeliverApp(InstallWindow& w, const AppInstallCtrlInfo& info) {
  std::thread([&] { w.NotifyAppInstallCtrl(info); }).join();
  ui::RunUntilIdle();
}

struct ProgressStep {
  AppInstallCtrlInfo info;
  // The bar value is an integer; the label keeps two decimals.
  int bar;             // after the step
  const char* text;    // after the step
  bool close_locked;   // after the step
};

struct ProgressCase {
  const char* name;
  std::vector<ProgressStep> steps;
};

void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

class AppDownloadProgress : public ::testing::TestWithParam<ProgressCase> {};

// The bar starts at the product's share, 0.18. A percent of 0.5 gives 18 + 0.5 × 82 = 59. Likewise
// 0.95 gives 95.9, so the bar shows 95 and the label 95.90%.
constexpr char kHalf[] = "59.00% 正在下载，请稍候...";

TEST_P(AppDownloadProgress, OneBarFromTheProductShareToTheEnd) {
  AppInstall(0);
  Dialogs dialogs;
  auto w = InstallingWindow();
  // This share is the base that every expected bar value in the table is built on.
  ASSERT_DOUBLE_EQ(w->progress_scale(), 0.18);
  int i = 0;
  for (const ProgressStep& step : GetParam().steps) {
    DeliverApp(*w, step.info);
    // Placed after the delivery but before the checks, so any failure names the step index.
    SCOPED_TRACE(i++);
    EXPECT_EQ(w->FindControl<ui::Progress>("installing_progress")->GetValue(), step.bar);
    EXPECT_EQ(platform::text::WideToUtf8(w->FindControl("installing_precent_label")->GetText()), step.text);
    EXPECT_EQ(w->close_locked(), step.close_locked);
    // The close button is hidden exactly while the close is locked.
    EXPECT_EQ(w->FindControl("close_btn")->IsVisible(), !step.close_locked);
  }
  EXPECT_TRUE(dialogs.shown.empty());
  EXPECT_FALSE(w->stopping());
}

// 0.95 locks the close and 0.5 unlocks it. Text, values above 1, negatives, overflow and trailing
// characters all leave the last state. Another package is ignored. The install start keeps the bar
// full and locked. A download start with code 0, and waiting, change nothing.
INSTANTIATE_TEST_SUITE_P(
    Steps, AppDownloadProgress,
    ::testing::Values(
        ProgressCase{"half_gives_fifty_nine", {{AppState("app_downloading", "0.5"), 59, kHalf, false}}},
        ProgressCase{"near_the_end_locks_the_close_then_half_unlocks_it",
                     {{AppState("app_downloading", "0.95"), 95, "95.90% 正在下载，请稍候...", true},
                      {AppState("app_downloading", "0.5"), 59, kHalf, false}}},
        ProgressCase{"no_number_and_out_of_range_change_nothing",
                     {{AppState("app_downloading", "0.5"), 59, kHalf, false},
                      {AppState("app_downloading", "abc"), 59, kHalf, false},
                      {AppState("app_downloading", "1.5"), 59, kHalf, false},
                      {AppState("app_downloading", "-0.1"), 59, kHalf, false},
                      {AppState("app_downloading", "1e999"), 59, kHalf, false},
                      {AppState("app_downloading", "0.5x"), 59, kHalf, false}}},
        ProgressCase{"another_app_is_ignored",
                     {{AppState("app_downloading", "0.5"), 59, kHalf, false},
                      {AppState("app_downloading", "0.95", std::nullopt, "com.other"), 59, kHalf, false}}},
        ProgressCase{"install_phase_keeps_the_bar_full",
                     {{AppState("app_downloading", "1"), 100, "100.00% 正在下载，请稍候...", true},
                      {AppState("app_install_start"), 100, "正在安装，请稍候...", true},
                      {AppState("app_downloading", "0.5"), 59, kHalf, false}}},
        ProgressCase{"download_start_without_its_code_changes_nothing",
                     {{AppState("app_downloading", "0.5"), 59, kHalf, false},
                      {AppState("app_download_start", "", 0), 59, kHalf, false},
                      {AppState("app_download_waiting"), 59, kHalf, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppInstallState, DownloadCompleteOfAVirtualisedAppNamesTheComponent) {
  AppInstall(0);
  // app_type 1 sets the completion label to name the virtualisation component, with the bar kept
  // at 59 and the close locked.
  Options().install_config.app_type = 1;
  Dialogs dialogs;
  auto w = InstallingWindow();
  DeliverApp(*w, AppState("app_downloading", "0.5"));
  DeliverApp(*w, AppState("app_download_complete"));
  EXPECT_EQ(platform::text::WideToUtf8(w->FindControl("installing_precent_label")->GetText()),
            "正在启动虚拟化组件，请稍候...");
  EXPECT_EQ(w->FindControl<ui::Progress>("installing_progress")->GetValue(), 59);
  EXPECT_TRUE(w->close_locked());
  EXPECT_TRUE(w->app_hand_off());
}

struct DownloadCompleteCase {
  const char* name;
  int install_ui;
  const char* engine_name;
  // Whether download completion ends the install at once: the bar goes to 100, the registry mark
  // is set and end_install is sent.
  bool ends_install;  // end_install, the marker and the shortcuts at once
};

void PrintTo(const DownloadCompleteCase& c, std::ostream* os) { *os << c.name; }

class AppDownloadComplete : public ::testing::TestWithParam<DownloadCompleteCase> {};

// After half the download, a completion with engine progress shows the same label in every case.
// Only the case with install_ui 1 and engine PLKApp moves the bar to 100, writes the mark and logs
// end_install.
TEST_P(AppDownloadComplete, MessengerMiniProgramEndsTheInstallAtOnce) {
  const DownloadCompleteCase& c = GetParam();
  AppInstall(0);
  Options().install_ui = c.install_ui;
  Dialogs dialogs;
  auto w = InstallingWindow();
  DeliverApp(*w, AppState("app_downloading", "0.5"));
  AppInstallCtrlInfo info = AppState("app_download_complete");
  info.engine_progress = true;
  info.engine_name = c.engine_name;
  DeliverApp(*w, info);
  EXPECT_EQ(platform::text::WideToUtf8(w->FindControl("installing_precent_label")->GetText()),
            "100.00% 正在下载墨帆玩舍，请稍候...");
  EXPECT_EQ(w->FindControl<ui::Progress>("installing_progress")->GetValue(), c.ends_install ? 100 : 59);
  EXPECT_TRUE(w->close_locked());
  EXPECT_TRUE(w->app_hand_off());
  EXPECT_EQ(RegistryMark(L"zudavo.sdk.mark").Exists(), c.ends_install);
  EXPECT_TRUE(Logged("app download progress: 0.5"));
  EXPECT_EQ(LogText().find("send state:end_install") != std::string::npos, c.ends_install);
  EXPECT_FALSE(w->stopping());
}

// Either install_ui 0 or another engine name is enough to keep the install from ending at once.
INSTANTIATE_TEST_SUITE_P(Engines, AppDownloadComplete,
                         ::testing::Values(DownloadCompleteCase{"messenger_with_install_ui", 1, "PLKApp", true},
                                           DownloadCompleteCase{"messenger_without_install_ui", 0, "PLKApp", false},
                                           DownloadCompleteCase{"other_engine_with_install_ui", 1, "Android", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// app_installing sets the hand-off. app_install_complete clears it and ends the run, closing the
// window with no dialog.
TEST(AppInstallState, InstallCompleteEndsTheRun) {
  AppInstall(0);
  Dialogs dialogs;
  auto w = InstallingWindow();
  DeliverApp(*w, AppState("app_installing"));
  EXPECT_TRUE(w->app_hand_off());
  DeliverApp(*w, AppState("app_install_complete"));
  EXPECT_FALSE(w->app_hand_off());
  EXPECT_TRUE(w->stopping());
  EXPECT_TRUE(w->IsClosed());
  EXPECT_TRUE(dialogs.shown.empty());
}

struct PauseCase {
  const char* name;
  const char* event;
  // When true, a 0.95 download is delivered first, which also locks the close.
  bool started;  // the store was downloading the app before
};

void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

class AppInstallInterrupted : public ::testing::TestWithParam<PauseCase> {};

// A pause, a removal or the store's exit after the download began clears the hand-off and the
// lock, asks the quit question (confirmed) and stops the run. Before the download began, the same
// events are only logged and ignored.
TEST_P(AppInstallInterrupted, AsksToQuitOnlyOnceTheStoreTookTheApp) {
  AppInstall(0);
  Dialogs dialogs;
  auto w = InstallingWindow();
  if (GetParam().started) DeliverApp(*w, AppState("app_downloading", "0.95"));
  DeliverApp(*w, AppState(GetParam().event));
  if (GetParam().started) {
    EXPECT_FALSE(w->app_hand_off());
    EXPECT_FALSE(w->close_locked());
    ASSERT_EQ(dialogs.shown.size(), 1u);  // the quit question, confirmed
    EXPECT_TRUE(w->stopping());
    EXPECT_TRUE(Logged(fmt::format("error happended. close. {}", GetParam().event)));
  } else {
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_FALSE(w->stopping());
    EXPECT_TRUE(Logged(fmt::format("not start install yet. ignore app ctrl msg state {}", GetParam().event)));
  }
}

INSTANTIATE_TEST_SUITE_P(Events, AppInstallInterrupted,
                         ::testing::Values(PauseCase{"pause_after_start", "app_download_pause", true},
                                           PauseCase{"removed_after_start", "app_download_removed", true},
                                           PauseCase{"store_exit_after_start", "cobblet_store_exit", true},
                                           PauseCase{"pause_before_start", "app_download_pause", false},
                                           PauseCase{"store_exit_before_start", "cobblet_store_exit", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ErrorCase {
  const char* name;
  const char* event;
  std::optional<int32_t> code;
  bool store_installed;
  std::uint32_t extra_flags;
  // Together with content, this is left null for the cases expected to show no dialog.
  const wchar_t* title;    // nullptr: no dialog
  const wchar_t* content;
  bool uninstalls;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class AppInstallError : public ::testing::TestWithParam<ErrorCase> {};

// An error after a 0.95 download always releases the lock, clears the hand-off, stops and closes
// the window. The code and the install state choose the dialog's title and content, and whether a
// new install is uninstalled. The log shows a missing code as 0.
TEST_P(AppInstallError, ChoosesItsDialogThenStops) {
  const ErrorCase& c = GetParam();
  if (c.store_installed) InstalledProduct(L"3.0.91.0");
  AppInstall(c.extra_flags);
  Dialogs dialogs;
  bool uninstalled = false;
  test_support::ScopedOverride<std::function<void()>> uninstall(SetUninstallForTesting,
                                                                 [&] { uninstalled = true; });
  auto w = InstallingWindow();
  DeliverApp(*w, AppState("app_downloading", "0.95"));
  DeliverApp(*w, AppState(c.event, "", c.code));
  if (c.title) {
    ASSERT_EQ(dialogs.shown.size(), 1u);
    const MessageBoxRequest& r = dialogs.shown[0];
    EXPECT_EQ(r.card, "install_app_failed_card");
    EXPECT_EQ(r.source_card, kCardInstalling);
    EXPECT_EQ(r.parent, w->window_handle());
    EXPECT_EQ(r.title, c.title);
    EXPECT_EQ(r.content, c.content);
    EXPECT_EQ(r.confirm, L"取消安装");
    EXPECT_EQ(r.cancel, L"");
  } else {
    EXPECT_TRUE(dialogs.shown.empty());
  }
  EXPECT_EQ(uninstalled, c.uninstalls);
  EXPECT_FALSE(w->app_hand_off());
  EXPECT_FALSE(w->close_locked());
  EXPECT_TRUE(w->stopping());
  EXPECT_TRUE(w->IsClosed());
  EXPECT_TRUE(Logged(fmt::format("app install error. state: {} code: {}", c.event, c.code.value_or(0))));
}

// 50000005 and 50000001 get their own texts when the product is installed. Other codes, or no
// code, give the generic dialog with the number. A failed download start shows nothing. On a new
// install with kFlagCancelInstallOnQuit, every code gets the generic dialog and an uninstall;
// without the bit, a new install keeps the specific dialog.
INSTANTIATE_TEST_SUITE_P(
    Codes, AppInstallError,
    ::testing::Values(
        ErrorCase{"device_cannot_run_it", "app_download_error", 50000005, true, 0, L"环境检测不支持",
                  L"当前设备无法运行软件，期待您再次回来", false},
        ErrorCase{"app_withdrawn", "app_install_error", 50000001, true, 0, L"软件下架",
                  L"墨帆玩舍系统维护中，暂不支持使用，敬请谅解", false},
        ErrorCase{"other_code", "app_install_error", 7, true, kFlagCancelInstallOnQuit, L"墨帆玩舍安装失败",
                  L"请重新安装，错误码7", false},
        ErrorCase{"no_code", "app_download_error", std::nullopt, true, 0, L"墨帆玩舍安装失败", L"请重新安装，错误码0",
                  false},
        ErrorCase{"download_start_failed_shows_none", "app_download_start", 50000003, true, 0, nullptr, nullptr,
                  false},
        ErrorCase{"new_install_with_bit3_generic_dialog_and_uninstall", "app_download_error", 50000005, false,
                  kFlagCancelInstallOnQuit, L"墨帆玩舍安装失败", L"请重新安装，错误码50000005", true},
        ErrorCase{"new_install_with_bit3_download_start_failed", "app_download_start", 50000003, false,
                  kFlagCancelInstallOnQuit, L"墨帆玩舍安装失败", L"请重新安装，错误码50000003", true},
        ErrorCase{"new_install_without_bit3", "app_install_error", 50000001, false, 0, L"软件下架",
                  L"墨帆玩舍系统维护中，暂不支持使用，敬请谅解", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- installer parameters (50004) from the store's SDK process ----

// Sends 50004 payloads to this process, as the SDK process does, 300 ms apart.
void SendParams(const std::vector<json>& payloads) {
  // The child joins role 20001, then sends each payload as message 50004 to role 10008 and waits
  // 300 ms before the next.
  std::vector<std::wstring> args = {L"join", L"20001"};
  for (const json& p : payloads) {
    args.insert(args.end(), {L"send", L"10008", L"50004", platform::text::Utf8ToWide(p.dump()), L"global", L"sleep",
                             L"300"});
  }
  auto started = test_support::StartChild(platform::text::Utf8ToWide(FAKE_STORE_PATH), args);
  ASSERT_TRUE(started.process);
  // The child is polled with a zero wait, with the UI loop run between polls, until the result
  // differs from 259. A time-out is not checked here; the tests check the outcome instead.
  RunUntil([&] { return started.process->Wait(0ms) != 259; }, Patience(10s));
  ui::RunUntilIdle();
}

// The first payload has no protocol and is refused before it is logged. The second changes the
// effective app id and protocol while the read options keep their app. With the detail request
// failing, the label image changes to the built-in one and the window stays hidden.
TEST(InstallerParams, WhileHiddenTheAppAndProtocolChangeAndABadPayloadChangesNothing) {
  window_test::OnProcessMachine machine;  // the SDK process sends to this process's messaging
  test_support::ScopedApiBase api_base("http://127.0.0.1:1");  // no detail: the built-in texts stay
  AppInstall(0);
  Dialogs dialogs;
  auto w = InstallingWindow();
  w->ShowWindow(false);
  SendParams({json{{"app_id", "com.bad"}, {"show", false}},  // no protocol: refused
              json{{"app_id", "com.next"}, {"pseudo_protocol", "Playnook://next"}, {"show", false}}});
  ASSERT_TRUE(RunUntil([] { return GlobalConfig::GetInstance().AppId() == "com.next"; }, Patience(10s)));
  EXPECT_EQ(GlobalConfig::GetInstance().ClientPseudoProtocol(), "Playnook://next");
  // The install source's values stay as they were read.
  EXPECT_EQ(Options().install_config.app_id, "com.game");
  // The label's background image is set after the detail request fails, so it is polled instead of
  // checked once.
  EXPECT_TRUE(RunUntil([&] { return w->FindControl("app_label")->bk_image() == L"img/sdk_kivo.png"; }, 10s));
  EXPECT_FALSE(w->IsWindowVisible());
  EXPECT_TRUE(Logged("OnInstallerParamsChange, appid:com.next show:0"));
  EXPECT_TRUE(Logged("GetAppDetail failed."));
  EXPECT_EQ(LogText().find("appid:com.bad"), std::string::npos);
}

// Called directly on the test thread with show set: the window is shown and the effective app id
// and protocol stay as they were.
TEST(InstallerParams, ShownWindowKeepsItsApp) {
  AppInstall(0);
  Dialogs dialogs;
  auto w = InstallingWindow();
  w->ShowWindow(false);
  InstallerParams params;
  params.app_id = "com.next";
  params.pseudo_protocol = "Playnook://next";
  params.show = true;
  w->OnInstallerParamsChange(params);
  EXPECT_TRUE(w->IsWindowVisible());
  EXPECT_EQ(GlobalConfig::GetInstance().AppId(), "com.game");
  EXPECT_EQ(GlobalConfig::GetInstance().ClientPseudoProtocol(), "");
}

// Installer parameters for a hidden window while the install task and a messaging handler read
// the app: every reader sees one whole value, the install source's or one the store sent.
TEST(InstallerParams, HiddenWindowTakesTheAppWhileOtherThreadsReadIt) {
  test_support::ScopedApiBase api_base("http://127.0.0.1:1");
  AppInstall(0);
  Dialogs dialogs;
  auto w = InstallingWindow();
  w->ShowWindow(false);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::mutex seen_mutex;
  std::set<std::string> seen;
  // The store's control on a messaging thread (another source: it only compares) and the
  // reports and hand-off of the install task, which copy the configuration.
  std::thread reader([&] {
    while (!done) {
      // A control from another app and source, code 0. The window only compares it against its own
      // app, which reads the app while the updates write it.
      w->OnUserInstallCtrl(InstallCtrl{0, std::string("com.other"), std::string("other")});
      const InstallConfig c = GlobalConfig::GetInstance().EffectiveInstallConfig();
      std::lock_guard<std::mutex> lock(seen_mutex);
      seen.insert(c.app_id.value_or("") + "|" + c.client_pseudo_protocol.value_or(""));
      ++reads;
    }
  });
  // Each update goes through the notify on its own thread and the UI loop, so the writes happen on
  // the window's thread while the reader runs.
  for (int i = 0; i < 50; ++i) {
    InstallerParams params;
    params.app_id = fmt::format("com.app{}", i);
    params.pseudo_protocol = fmt::format("Playnook://app{}", i);
    params.show = false;
    std::thread([&] { w->NotifyInstallerParams(params); }).join();
    ui::RunUntilIdle();
  }
  // The result is not checked; the wait only gives the reader more than 50 reads before it is
  // stopped.
  WaitFor([&] { return reads.load() > 50; }, 5s);
  done = true;
  reader.join();
  // The last update wins: the effective values are those of update 49.
  EXPECT_EQ(GlobalConfig::GetInstance().AppId(), "com.app49");
  EXPECT_EQ(GlobalConfig::GetInstance().ClientPseudoProtocol(), "Playnook://app49");
  EXPECT_EQ(Options().install_config.app_id, "com.game");
  std::set<std::string> allowed = {"com.game|"};
  for (int i = 0; i < 50; ++i) {
    // The app id comes first: a reader may see the new app with the protocol before it.
    allowed.insert(fmt::format("com.app{}|Playnook://app{}", i, i));
    // A reader may see app i with protocol i − 1, or with no protocol for app 0. For example,
    // com.app3 with the protocol ending in app2 is allowed, but app 3 with protocol 4 is not.
    allowed.insert(fmt::format("com.app{}|{}", i, i == 0 ? "" : fmt::format("Playnook://app{}", i - 1)));
  }
  for (const std::string& s : seen) EXPECT_TRUE(allowed.count(s)) << s;
  EXPECT_FALSE(w->IsWindowVisible());
}

}  // namespace

// window_end_test.cpp: the window of a WindowEnd row, in a child process.
int WindowEndChild(const std::string& row, const std::filesystem::path& cue);

// With exactly four arguments after the program name, and "--child window-end" first, the process
// runs one window in child mode and returns its result without starting the test framework.
int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--child" && std::string(argv[2]) == "window-end") {
    return WindowEndChild(argv[3], argv[4]);
  }
  testing::InitGoogleTest(&argc, argv);
  // Any other command line initialises the test framework and runs the window tests.
  return window_test::RunWindowTests();
}
