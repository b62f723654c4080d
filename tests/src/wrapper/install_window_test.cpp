// The installer window in this process (offscreen driver): the install-control display over its
// codes, the close path with its dialog, lock and timer, the window's stop, the messages of other
// installer processes, and pictures of its cards.
// Each test runs in a process of its own (the stop sequence runs once per process).
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/machine/machine.h"
#include "platform/process/process.h"
#include "platform/resources/resources.h"
#include "platform/text/text.h"
#include "platform/ui_kit/kit.h"
#include "platform/ui_kit/skin_archive.h"
#include "platform/ui_kit/window_finder.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/security_util.h"
#include "src/common/ipc/ipc_context.h"
#include "src/global_config.h"
#include "src/common/base/registry_util.h"
#include "src/tool/auto_continue_install.h"
#include "src/tool/shell_integration.h"
#include "src/wrapper/feedback_actions.h"
#include "src/wrapper/feedback_tip_box.h"
#include "src/wrapper/install_window.h"
#include "tests/src/wrapper/window_test_env.h"
#include "tests/platform/ui_kit/ui_test_env.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/patience.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/wait_for.h"
#include "tests/support/scoped_options.h"
#include "tests/support/scoped_override.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::WaitFor;

// Path of this test program, filled in by main from /proc/self/exe; RunChild starts it again with
// "--child" so that the child takes the Child branch instead of running the tests.
std::string g_self;  // this test program, for the child processes

using window_test::FakeWorker;
using window_test::Dialogs;
using window_test::LogText;
using window_test::OpenWindow;
using window_test::ToInstallingCard;

// Mutable options of the global config. Tests set fields here before OpenWindow. Each test runs in
// a process of its own, so a change made here does not reach the next test.
InstallerOptions& Options() { return GlobalConfig::GetInstance().MutableOptionsForTesting(); }

// Posts `info` from another thread, as the worker does, and lets the window handle it.
void Deliver(InstallWindow& w, const InstallCtrlInfo& info) {
  // The thread captures w and info by reference, which holds because join waits for it before
  // Deliver goes on. The notice is sent from a thread other than the UI one, as the worker's are,
  // and RunUntilIdle then drives the UI loop so the notice is handled before the test reads any
  // control.
  std::thread([&] { w.NotifyInstallCtrl(info); }).join();
  ui::RunUntilIdle();
}

// FindControl's result is used without a check, so name must be a control of the window's skin.
std::string Text(InstallWindow& w, const char* name) {
  return platform::text::WideToUtf8(w.FindControl(name)->GetText());
}

// Starts this program with args converted to wide strings. Returns the child's exit code, or -1
// when no process could be started.
int RunChild(const std::vector<std::string>& args) {
  std::vector<std::wstring> w;
  for (const auto& a : args) w.push_back(platform::text::Utf8ToWide(a));
  auto r = test_support::StartChild(platform::text::Utf8ToWide(g_self), w);
  if (!r.process) return -1;
  // The child may post to this process's window: keep the loop running while it works.
  int code = 259;
  // Any code other than 259 from the zero-wait Wait ends the loop; if the patience runs out first,
  // RunChild returns 259 itself. The loop also runs the UI loop so a message the child posts to
  // this process's window is handled while it waits.
  WaitFor([&] {
    code = static_cast<int>(r.process->Wait(std::chrono::milliseconds(0)));
    ui::RunUntilIdle();
    return code != 259;
  }, test_support::Patience(std::chrono::seconds(15)));
  return code;
}

// ---- the install-control display ----

struct DisplayCase {
  // Used by PrintTo and by the test-name generator, so it may hold only letters, digits and
  // underscores, as gtest parameter names require.
  const char* name;
  // Delivered in this order, each through Deliver, so a later code sees the state the earlier ones
  // left, for example the lock from Ctrl(5) before Ctrl(7).
  std::vector<InstallCtrlInfo> infos;
  // Example: with this set, a download at 50 % shows "9.00%" and bar 9 (50 × 0.18), and the
  // preparing case shows bar 18.
  bool show_progress = false;  // app-install-mode 1: scale 0.18
  int install_ui = 0;
  // Written to the session before the window opens; failure texts show it in brackets, e.g. 102
  // gives "[102]".
  int exit_code = 0;
  std::string text;
  // Expected progress value: 37.5 % gives 37 and 99.99 % gives 99, so the fraction is cut off, not
  // rounded.
  int bar;
  std::uint32_t color;  // of the text
  // Checked against both visibility and enabled state of close_btn.
  bool close_shown;
  // Expected value of close_locked() after the last notice.
  bool locked;
};

// Only the code is set unless type or percent are given. The absent optionals stay nullopt, which
// the display cases use to test "no type", e.g. code 3 without a type names the product.
InstallCtrlInfo Ctrl(int code, std::optional<int> type = std::nullopt, std::optional<double> percent = std::nullopt) {
  InstallCtrlInfo info;
  info.code = code;
  info.component_type = type;
  info.percent = percent;
  return info;
}

// Expected label colours as text_color() returns them: the normal one for progress and stage
// texts, and the error one for codes 100 and 101.
constexpr std::uint32_t kNormalText = 0xFFE0DFE0;
constexpr std::uint32_t kErrorText = 0x00FF3F3F;

// gtest finds PrintTo by lookup in the parameter's namespace. Printing only the name keeps failure
// output readable instead of a byte dump of the struct.
void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.name; }

class InstallCtrlDisplay : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(InstallCtrlDisplay, ShowsTextBarAndCloseButton) {
  const DisplayCase& c = GetParam();
  // Assigning flags replaces them all, so every other flag, bit 3 included, is clear for these
  // cases.
  Options().flags = c.show_progress ? kFlagShowProgress : 0;
  Options().install_ui = c.install_ui;
  GlobalConfig::GetInstance().session().exit_code = c.exit_code;
  // Records every dialog request instead of showing it, so the check at the end can see that none
  // was asked.
  Dialogs dialogs;
  auto w = OpenWindow();
  // The notices are delivered only once the window shows its installing card.
  ToInstallingCard(*w);
  for (const auto& info : c.infos) Deliver(*w, info);
  EXPECT_EQ(Text(*w, "installing_precent_label"), c.text);
  EXPECT_EQ(w->FindControl<ui::Progress>("installing_progress")->GetValue(), c.bar);
  // Compared with the two constants above, so a case picks normal or error colour.
  EXPECT_EQ(w->FindControl("installing_precent_label")->text_color(), c.color);
  EXPECT_EQ(w->FindControl("close_btn")->IsVisible(), c.close_shown);
  EXPECT_EQ(w->FindControl("close_btn")->IsEnabled(), c.close_shown);
  EXPECT_EQ(w->close_locked(), c.locked);
  EXPECT_TRUE(dialogs.shown.empty());  // none of these asks anything (bit 3 is clear)
  EXPECT_FALSE(w->IsClosed());
  EXPECT_FALSE(w->stopping());
}

// Label text before any notice changes it; codes 1 and 55 leave it exactly as it is.
const std::string kInitial = "0.00% 正在下载，请稍后...";

// Examples traced: install_stage_locks_the_close_button first downloads to 100 %, then Ctrl(5)
// keeps that text and bar 100 but hides and locks close; install_end_unlocks shows Ctrl(7) lifting
// that lock; cancelled_shows_as_failed keeps the bar at the 40 of the earlier download while code
// 101 shows exit code 102.
INSTANTIATE_TEST_SUITE_P(
    Codes, InstallCtrlDisplay,
    ::testing::Values(
        DisplayCase{"started_changes_nothing", {Ctrl(1)}, false, 0, 0, kInitial, 0, kNormalText, true, false},
        DisplayCase{"unknown_code_changes_nothing", {Ctrl(55, 2, 40.0)}, false, 0, 0, kInitial, 0, kNormalText, true, false},
        DisplayCase{"download_at_the_app_scale", {Ctrl(3, 2, 50.0)}, true, 0, 0, "9.00% 正在下载虚拟化组件，请稍候...", 9,
                    kNormalText, true, false},
        DisplayCase{"download_without_type_names_the_product", {Ctrl(3, std::nullopt, 37.5)}, false, 0, 0,
                    "37.50% 正在下载玩舍组件，请稍候...", 37, kNormalText, true, false},
        DisplayCase{"download_of_an_unknown_type_has_no_name", {Ctrl(3, 13, 10.0)}, false, 0, 0,
                    "10.00% 正在下载，请稍候...", 10, kNormalText, true, false},
        DisplayCase{"type_201_has_no_name", {Ctrl(3, 201, 99.99)}, false, 0, 0, "99.99% 正在下载，请稍候...", 99,
                    kNormalText, true, false},
        DisplayCase{"install_stage_locks_the_close_button", {Ctrl(3, 1, 100.0), Ctrl(5)}, false, 0, 0,
                    "100.00% 正在下载玩舍组件，请稍候...", 100, kNormalText, false, true},
        DisplayCase{"component_install_text", {Ctrl(5), Ctrl(6, 3, 50.0)}, false, 0, 0, "正在安装Android子系统，请稍候...",
                    100, kNormalText, false, true},
        DisplayCase{"preparing_without_type_at_the_app_scale", {Ctrl(6)}, true, 0, 0, "正在准备所需环境", 18, kNormalText,
                    true, false},
        DisplayCase{"install_end_unlocks", {Ctrl(5), Ctrl(6, 12, 100.0), Ctrl(7)}, false, 0, 0,
                    "正在安装岫引擎，请稍候...", 100, kNormalText, true, false},
        DisplayCase{"network_failure", {Ctrl(5), Ctrl(100)}, false, 0, 1, "网络下载失败，请检查网络后重新安装[1]", 0,
                    kErrorText, true, false},
        DisplayCase{"download_failure_is_a_network_failure", {Ctrl(100)}, false, 0, 2,
                    "网络下载失败，请检查网络后重新安装[2]", 0, kErrorText, true, false},
        DisplayCase{"failure_with_install_ui", {Ctrl(100)}, false, 1, 3, "安装失败，请重新尝试下载[3]", 0, kErrorText,
                    true, false},
        DisplayCase{"cancelled_shows_as_failed", {Ctrl(3, 1, 40.0), Ctrl(101)}, false, 0, 102, "安装失败，请重试[102]",
                    40, kErrorText, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InstallWindowNames, ComponentNamesAndSizes) {
  // Types without a name (7, 11, 13 and -1) give an empty string rather than a placeholder.
  const std::pair<int, const wchar_t*> names[] = {
      {0, L"Other"}, {1, L"玩舍组件"}, {2, L"虚拟化组件"}, {3, L"Android子系统"}, {4, L"雁书小程序组件"},
      {5, L"云游戏组件"}, {6, L"Yalk小程序组件"}, {7, L""}, {11, L""}, {12, L"岫引擎"}, {13, L""}, {-1, L""}};
  // Streaming the type makes a failure name the entry that differs.
  for (auto [type, name] : names) EXPECT_EQ(ComponentDisplayName(type), name) << type;
  // Steps of 1024 with two decimals: 1023 stays in bytes, 1536/1024 gives "1.50 KB", and
  // 21474836480 = 20 × 2^30 gives "20.00 GB".
  const std::pair<std::uint64_t, const wchar_t*> sizes[] = {
      {0, L"0.00 B"}, {1023, L"1023.00 B"}, {1024, L"1.00 KB"}, {1536, L"1.50 KB"}, {1ull << 20, L"1.00 MB"},
      {1ull << 30, L"1.00 GB"}, {21474836480ull, L"20.00 GB"}, {1ull << 40, L"1.00 TB"}};
  for (auto [bytes, text] : sizes) EXPECT_EQ(FormatDiskSize(bytes), text) << bytes;
  // "Data" is appended to the last component; a trailing separator or a doubled one does not
  // change the result.
  const std::pair<const wchar_t*, const wchar_t*> dirs[] = {
      {L"D:\\Games\\Playnook", L"D:\\Games\\PlaynookData"},
      {L"C:\\Playnook", L"C:\\PlaynookData"},
      {L"C:\\Program Files\\Morvane\\Playnook\\", L"C:\\Program Files\\Morvane\\PlaynookData"},
      {L"D:\\Games\\\\Playnook", L"D:\\Games\\PlaynookData"},
      {L"\\Playnook", L"\\PlaynookData"}};
  for (auto [install, data] : dirs) EXPECT_EQ(DataDirectoryFor(install), data) << platform::text::WideToUtf8(install);
}

// ---- the start and custom cards ----

TEST(InstallWindowCards, AgreementEnablesInstallAndExpandTogglesTheCustomCard) {
  auto w = OpenWindow();
  EXPECT_EQ(w->current_card(), kCardStart);
  // Clicking a disabled control returns false, so the install cannot start before the agreement is
  // ticked.
  EXPECT_FALSE(w->FindControl("install_btn")->IsEnabled());
  EXPECT_FALSE(w->Click("install_btn"));
  ASSERT_TRUE(w->Click("authorize_option"));
  // The tick is stored in the session as an atomic, read here with load().
  EXPECT_TRUE(GlobalConfig::GetInstance().session().authorize_selected.load());
  EXPECT_TRUE(w->FindControl("install_btn")->IsEnabled());
  ASSERT_TRUE(w->Click("expand_label"));
  EXPECT_EQ(w->current_card(), kCardCustom);
  // The custom card makes the client area 596 high; going back restores 664 × 480 below.
  EXPECT_EQ(w->client_height(), 596);
  EXPECT_TRUE(w->FindControl("custom_install_card")->IsVisible());
  EXPECT_EQ(w->FindControl("main_card")->bk_image(), L"img/bkg_custom_install.png");
  ASSERT_TRUE(w->Click("expand_btn"));
  EXPECT_EQ(w->current_card(), kCardStart);
  EXPECT_EQ(w->client_width(), 664);
  EXPECT_EQ(w->client_height(), 480);
  EXPECT_FALSE(w->FindControl("custom_install_card")->IsVisible());
  // Unticking disables the button again.
  ASSERT_TRUE(w->Click("authorize_option"));
  EXPECT_FALSE(w->FindControl("install_btn")->IsEnabled());
}

TEST(InstallWindowCards, AutoAuthorizeOpensWithTheOptionTickedAndInstallEnabled) {
  // With auto_authorize set, the window opens already ticked and install is enabled without a
  // click.
  Options().install_config.auto_authorize = 1;
  auto w = OpenWindow();
  EXPECT_TRUE(w->FindControl<ui::Option>("authorize_option")->IsSelected());
  EXPECT_TRUE(w->FindControl("install_btn")->IsEnabled());
}

TEST(InstallWindowCards, InstallModeOneStartsAtOnceWithoutAWorker) {
  Options().install_config.install_mode = 1;
  Dialogs dialogs;
  // Create is used instead of OpenWindow because this test needs Exec. The feedback provider
  // returns an empty group, and no worker is ever set.
  auto w = InstallWindow::Create([] { return FeedbackGroupInfo{}; });
  // No worker (the product is there): the preparing text, then the completion closes it.
  w->Exec();
  EXPECT_TRUE(w->IsClosed());
  EXPECT_TRUE(w->stopping());
  EXPECT_EQ(platform::text::WideToUtf8(w->FindControl("installing_precent_label")->GetText()), "正在准备所需环境");
  EXPECT_TRUE(dialogs.shown.empty());
}

// Install pressed without a worker on a lite edition of the installed product: the refusal, then
// the stop; no preparing text.
TEST(InstallWindowCards, InstallWithoutAWorkerOnALiteEditionIsRefused) {
  // The product is installed without the store module, and ClientType 1 under the main component's
  // key marks the lite edition.
  window_test::InstallProductWithoutStoreModule();
  ASSERT_TRUE(base::RegWriteQword(base::kHkeyCurrentUser, MultiInst::GetInstance().GetRegistryKey(kComponentMain),
                                  L"ClientType", 1));
  // Asserted so the test starts from an installed store, which is the case the refusal needs.
  ASSERT_TRUE(GlobalConfig::GetInstance().IsStoreInstalled());
  Dialogs dialogs;
  auto w = OpenWindow();
  ASSERT_TRUE(w->Click("authorize_option"));
  ASSERT_TRUE(w->Click("install_btn"));
  ui::RunUntilIdle();
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].card, "lite_version_refuse_card");
  // The refusal names the installing card as its source, so the window switched cards before
  // refusing.
  EXPECT_EQ(dialogs.shown[0].source_card, kCardInstalling);
  EXPECT_TRUE(w->stopping());
  // The preparing text is never set on this path.
  EXPECT_NE(platform::text::WideToUtf8(w->FindControl("installing_precent_label")->GetText()), "正在准备所需环境");
}

// ---- codes that end the run ----

TEST(InstallWindowStop, FailureOfANewInstallWithBit3AsksThenStopsAndUninstalls) {
  // Only the bit-3 flag is set, with exit code 3 already in the session before the failure
  // arrives.
  Options().flags = kFlagCancelInstallOnQuit;
  GlobalConfig::GetInstance().session().exit_code = 3;
  Dialogs dialogs;
  std::vector<std::string> order;
  auto w = OpenWindow();
  // The worker gets the window only as a weak pointer, so it does not keep the window alive. It is
  // given 2 components, and true makes it end when stopped.
  auto worker = std::make_unique<FakeWorker>(std::weak_ptr<IInstallNotify>(w), 2, true);
  // Raw pointer kept for the checks, since ownership moves into the window on the next line.
  FakeWorker* fake = worker.get();
  w->SetWorker(std::move(worker));
  // Installs the uninstall hook for this test and restores the previous one when the scope ends.
  // The hook records whether the window was already stopping when uninstall ran.
  test_support::ScopedOverride<std::function<void()>> uninstall(SetUninstallForTesting, [&] {
    order.push_back(w->stopping() ? "uninstall after stop" : "uninstall before stop");
  });
  ToInstallingCard(*w);
  // Code 100 is the failure: with bit 3 set it asks once, then stops and uninstalls.
  Deliver(*w, Ctrl(100));
  ASSERT_EQ(dialogs.shown.size(), 1u);
  const MessageBoxRequest& r = dialogs.shown[0];
  EXPECT_EQ(r.card, "install_failed_card");
  EXPECT_EQ(r.source_card, "installing_card");
  EXPECT_EQ(r.parent, w->window_handle());
  EXPECT_EQ(r.title, L"墨帆玩舍安装失败");
  EXPECT_EQ(r.content, L"请重新安装");
  EXPECT_EQ(r.confirm, L"取消安装");
  // An empty cancel text means the failure dialog offers only the confirm button.
  EXPECT_EQ(r.cancel, L"");
  // Exactly one uninstall, and it came after the stop.
  EXPECT_EQ(order, std::vector<std::string>{"uninstall after stop"});
  // At least one stop reached the worker.
  EXPECT_GE(fake->stops.load(), 1);
  EXPECT_TRUE(w->IsClosed());
}

struct ExistingCase {
  const char* name;
  const char* sdk_product;
  const wchar_t* title;
  const wchar_t* content;
};

void PrintTo(const ExistingCase& c, std::ostream* os) { *os << c.name; }

class ExistingInstallCode : public ::testing::TestWithParam<ExistingCase> {};

TEST_P(ExistingInstallCode, ShowsTheDialogWithoutParentThenStops) {
  // Compared case-sensitively: "Quillbay" gets its own texts, while "quillbay" gets the default
  // ones.
  Options().sdk_product = GetParam().sdk_product;
  Dialogs dialogs;
  dialogs.answer = 8;
  auto w = OpenWindow();
  ToInstallingCard(*w);
  Deliver(*w, Ctrl(13));
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].card, "existing_install_card");
  // Unlike the failure and quit dialogs, this one has no parent (0) and "none_card" as its source.
  EXPECT_EQ(dialogs.shown[0].source_card, "none_card");
  EXPECT_EQ(dialogs.shown[0].parent, 0u);
  EXPECT_EQ(dialogs.shown[0].title, GetParam().title);
  EXPECT_EQ(dialogs.shown[0].content, GetParam().content);
  EXPECT_EQ(dialogs.shown[0].confirm, L"确认");
  EXPECT_EQ(dialogs.shown[0].cancel, L"");
  EXPECT_TRUE(w->stopping());
  EXPECT_TRUE(w->IsClosed());
}

INSTANTIATE_TEST_SUITE_P(
    SdkProduct, ExistingInstallCode,
    ::testing::Values(ExistingCase{"default", "", L"下载提示", L"检测到有另一安装进程运行中。"},
                      ExistingCase{"quillbay", "Quillbay", L"提示", L"检测到星仓引擎已在运行中，请稍候"},
                      ExistingCase{"other_case_is_default", "quillbay", L"下载提示", L"检测到有另一安装进程运行中。"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InstallWindowStop, StopCodeStops) {
  Dialogs dialogs;
  auto w = OpenWindow();
  // Code 14 stops and closes even with no worker and no installing card, and asks nothing.
  Deliver(*w, Ctrl(14));
  EXPECT_TRUE(w->stopping());
  EXPECT_TRUE(w->IsClosed());
  EXPECT_TRUE(dialogs.shown.empty());
}

TEST(InstallWindowStop, StopRemovesTheAutoContinueTaskAndItsRunValue) {
  Dialogs dialogs;
  ContinueInstallTask task;
  task.count = 1;
  task.installer_param = R"({"app_id":"com.game"})";
  // Saves a continue-install task and registers its run value, so the stop has both to remove.
  ASSERT_TRUE(SaveContinueInstallTaskInfo(task));
  ASSERT_TRUE(RegisterAutoContinueInstall());
  // The stored task path is mapped to this machine's native form before the file checks.
  const fs::path file = platform::machine::ToNativePath(ContinueInstallTaskPath());
  ASSERT_TRUE(fs::exists(file));
  auto w = OpenWindow();
  Deliver(*w, Ctrl(14));
  EXPECT_TRUE(w->stopping());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(base::RegReadString(base::kHkeyCurrentUser, kRunKey, kAutoContinueRunValue, L"<none>"), L"<none>");
  // The log line is waited for up to 5 s rather than read once.
  EXPECT_TRUE(WaitFor([] { return LogText().find("remove continue install task file. path ") != std::string::npos; },
                      5s));
}

// ---- the close path ----

TEST(InstallWindowClose, QuitDialogCancelKeepsTheInstallThenConfirmStopsIt) {
  Dialogs dialogs;
  // Answer 2 is the cancel here: the window stays open and the worker gets no stop.
  dialogs.answer = 2;
  auto w = OpenWindow();
  auto worker = std::make_unique<FakeWorker>(std::weak_ptr<IInstallNotify>(w), 3, true);
  FakeWorker* fake = worker.get();
  w->SetWorker(std::move(worker));
  // Starts the worker; waiting for main_ran makes the close click land mid-install.
  w->OnClickInstall();
  ui::RunUntilIdle();
  ASSERT_TRUE(WaitFor([&] { return fake->main_ran.load(); }, 5s));

  ASSERT_TRUE(w->Click("close_btn"));
  ui::RunUntilIdle();
  ASSERT_EQ(dialogs.shown.size(), 1u);
  const MessageBoxRequest& r = dialogs.shown[0];
  EXPECT_EQ(r.card, "quit_install_card");
  EXPECT_EQ(r.source_card, "installing_card");
  // Unlike the existing-install dialog, the quit dialog is parented to the window.
  EXPECT_EQ(r.parent, w->window_handle());
  EXPECT_EQ(r.title, L"退出安装");
  EXPECT_EQ(r.content, L"确定要退出安装墨帆玩舍程序吗？");
  EXPECT_EQ(r.confirm, L"退出");
  EXPECT_EQ(r.cancel, L"取消");
  EXPECT_FALSE(w->IsClosed());
  EXPECT_FALSE(w->stopping());
  EXPECT_EQ(fake->stops.load(), 0);

  // The store was handed the app install meanwhile: confirming hands it over once more.
  w->set_app_hand_off(true);
  // Later log searches start here, so an earlier "OnClose install!!" cannot satisfy them.
  const std::size_t log_mark = LogText().size();
  // Answer 1 confirms the quit.
  dialogs.answer = 1;
  ASSERT_TRUE(w->Click("close_btn"));
  ui::RunUntilIdle();
  EXPECT_EQ(dialogs.shown.size(), 2u);
  // Confirming cleared the hand-off flag.
  EXPECT_FALSE(w->app_hand_off());
  EXPECT_TRUE(WaitFor([&] { return LogText().find("OnClose install!!", log_mark) != std::string::npos; }, 5s));
  EXPECT_TRUE(w->IsClosed());
  EXPECT_TRUE(w->stopping());
  // Exactly one stop reached the worker.
  EXPECT_EQ(fake->stops.load(), 1);
  // The worker's task ended with it (it honours the stop): the wait found its final state.
  EXPECT_EQ(w->worker(), fake);
}

TEST(InstallWindowClose, ConfirmOnANewInstallWithBit3UninstallsAfterTheStop) {
  // Bit 3 with a one-component worker; the hook below records whether any stop had reached the
  // worker before uninstall ran.
  Options().flags = kFlagCancelInstallOnQuit;
  Dialogs dialogs;
  auto w = OpenWindow();
  auto worker = std::make_unique<FakeWorker>(std::weak_ptr<IInstallNotify>(w), 1, true);
  FakeWorker* fake = worker.get();
  w->SetWorker(std::move(worker));
  std::vector<std::string> seen;
  test_support::ScopedOverride<std::function<void()>> uninstall(
      SetUninstallForTesting, [&] { seen.push_back(fake->stops.load() > 0 ? "after stop" : "before stop"); });
  w->OnClickInstall();
  ASSERT_TRUE(WaitFor([&] { return fake->main_ran.load(); }, 5s));
  // With no answer set in Dialogs, this close still ends in the stop and the uninstall.
  ASSERT_TRUE(w->Click("close_btn"));
  ui::RunUntilIdle();
  EXPECT_EQ(seen, std::vector<std::string>{"after stop"});
  EXPECT_TRUE(w->IsClosed());
}

TEST(InstallWindowClose, LockedCloseIsSwallowedAndAfterStoppingNoDialog) {
  Dialogs dialogs;
  auto w = OpenWindow();
  w->SetWorker(std::make_unique<FakeWorker>(std::weak_ptr<IInstallNotify>(w), 1, true));
  ToInstallingCard(*w);
  // Code 5 locks the close, which hides close_btn.
  Deliver(*w, Ctrl(5));
  EXPECT_FALSE(w->Click("close_btn"));  // hidden
  // The desktop's close is swallowed while locked, without a dialog.
  w->Close(1);                          // the desktop's close
  ui::RunUntilIdle();
  EXPECT_FALSE(w->IsClosed());
  EXPECT_TRUE(dialogs.shown.empty());
  // Code 7 lifts the lock before the stop arrives.
  Deliver(*w, Ctrl(7));
  // A stop from elsewhere (the store's, on a messaging thread) first: the close it asks for
  // needs no confirmation.
  std::thread([&] { w->OnUserInstallCtrl(InstallCtrl{2, std::nullopt, std::nullopt}); }).join();
  // stopping is set as soon as the call returns, before the UI loop has run the close.
  EXPECT_TRUE(w->stopping());
  ui::RunUntilIdle();
  EXPECT_TRUE(w->IsClosed());
  EXPECT_TRUE(dialogs.shown.empty());
}

struct LockCase {
  const char* name;
  // nullopt means no worker is set; otherwise the worker is given this many components.
  std::optional<std::size_t> components;  // no worker when absent
  // The cases use 20000 ms with no worker or an empty list, and 100000 ms for five components.
  std::int64_t period_ms;
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

class CloseLockTimer : public ::testing::TestWithParam<LockCase> {};

TEST_P(CloseLockTimer, UnlocksAfterTheComponentsTime) {
  // With the fake clock the timer fires only through AdvanceClock, so the test can stand 1 ms
  // before the period and then exactly at it.
  ui::UseFakeClock(true);
  Dialogs dialogs;
  dialogs.answer = 2;
  auto w = OpenWindow();
  if (GetParam().components) {
    w->SetWorker(std::make_unique<FakeWorker>(std::weak_ptr<IInstallNotify>(w), *GetParam().components, true));
  }
  ToInstallingCard(*w);
  Deliver(*w, Ctrl(5));
  // One millisecond short of the period, the close is still locked and hidden.
  ui::AdvanceClock(std::chrono::milliseconds(GetParam().period_ms - 1));
  EXPECT_TRUE(w->close_locked());
  EXPECT_FALSE(w->FindControl("close_btn")->IsVisible());
  ui::AdvanceClock(1ms);
  EXPECT_FALSE(w->close_locked());
  EXPECT_TRUE(w->FindControl("close_btn")->IsVisible());
  // The timer ran once: a second lock is not undone by it.
  Deliver(*w, Ctrl(5));
  ui::AdvanceClock(std::chrono::milliseconds(GetParam().period_ms * 2));
  EXPECT_TRUE(w->close_locked());
  // Closing after the lock asks again.
  Deliver(*w, Ctrl(7));
  ASSERT_TRUE(w->Click("close_btn"));
  ui::RunUntilIdle();
  EXPECT_EQ(dialogs.shown.size(), 1u);
  // Gives the real clock back for the rest of this process.
  ui::UseFakeClock(false);
}

INSTANTIATE_TEST_SUITE_P(Components, CloseLockTimer,
                         ::testing::Values(LockCase{"no_worker", std::nullopt, 20000}, LockCase{"five", 5, 100000},
                                           LockCase{"none_listed", 0, 20000}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stop while the close is locked (components being written, the app's download past 90 %, the
// app installing) still closes the window, so the modal loop and the run end; a worker that does
// not end within the stop's wait leaves the run cancelled, one that ended leaves its code.
enum class StopTrigger { kStoreStop, kChildInstaller, kCode14 };

struct LockedStopCase {
  const char* name;
  // With true, the worker ignores the stop; with false, it is released and has ended before the
  // lock.
  bool stuck_worker;               // else the install task already ended
  std::optional<int> ctrl;         // the install-control code that locked the close
  // nullptr means the lock comes from ctrl instead of a store app status.
  const char* app_event;           // else the store's app status that locked it
  // Sent as the store sends it, a string; "0.95" is the download past 90 %.
  const char* percent;
  StopTrigger trigger;
  // kInstCancelled when the worker is stuck; kInstSuccess when it ended, because the preset code
  // is kept.
  int exit_code;
};

void PrintTo(const LockedStopCase& c, std::ostream* os) { *os << c.name; }

class LockedCloseStop : public ::testing::TestWithParam<LockedStopCase> {};

TEST_P(LockedCloseStop, EndsTheWindowWithTheRunsCode) {
  const LockedStopCase& c = GetParam();
  // Short waits so stuck cases and the child trigger end quickly; the stuck worker is given up
  // after 200 ms.
  InstallWrapper::SetStopWaitForTesting(200ms);
  InstallWindow::SetChildCloseDelayForTesting(50ms);
  // Must match the pkgname of the app event and the store stop below.
  Options().install_config.app_id = "com.game";
  // Preset so the cases where the worker ended can show the run kept this code.
  GlobalConfig::GetInstance().session().exit_code = kInstSuccess;
  Dialogs dialogs;
  auto w = OpenWindow();
  auto worker = std::make_unique<FakeWorker>(std::weak_ptr<IInstallNotify>(w), 2, !c.stuck_worker);
  FakeWorker* fake = worker.get();
  w->SetWorker(std::move(worker));
  w->OnClickInstall();
  ASSERT_TRUE(WaitFor([&] { return fake->main_ran.load(); }, 5s));
  if (!c.stuck_worker) {
    // Releasing the worker lets its task end, and the wait below makes sure it has reached
    // kCtrlCancelled before the lock.
    fake->Release();
    ASSERT_TRUE(WaitFor([&] { return fake->state() == kCtrlCancelled; }, 5s));
  }
  if (c.ctrl) Deliver(*w, Ctrl(*c.ctrl));
  if (c.app_event) {
    AppInstallCtrlInfo info;
    info.pkgname = "com.game";
    info.state = c.app_event;
    info.percent = c.percent;
    // Sent from another thread and joined, like Deliver, then handled by the UI loop.
    std::thread([&] { w->NotifyAppInstallCtrl(info); }).join();
    ui::RunUntilIdle();
  }
  // Every case must be locked before the trigger, or it would not test a locked stop.
  ASSERT_TRUE(w->close_locked());
  switch (c.trigger) {
    case StopTrigger::kStoreStop:
      std::thread([&] { w->OnUserInstallCtrl(InstallCtrl{2, std::string("com.game"), std::nullopt}); }).join();
      break;
    case StopTrigger::kChildInstaller:
      // The child posts message 1044 to this window; 0 means the post went through.
      EXPECT_EQ(RunChild({"--child", "post", std::to_string(w->window_handle()), "1044"}), 0);
      break;
    case StopTrigger::kCode14:
      Deliver(*w, Ctrl(14));
      break;
  }
  // The UI loop keeps running while the child delay and the stop's wait play out.
  EXPECT_TRUE(WaitFor([&] {
    ui::RunUntilIdle();
    return w->IsClosed();
  }, 10s));
  EXPECT_TRUE(w->stopping());
  EXPECT_TRUE(dialogs.shown.empty());
  EXPECT_EQ(GlobalConfig::GetInstance().session().exit_code.load(), c.exit_code);
  // Lets a stuck worker's thread finish before the process ends; for the other cases it was
  // already released.
  fake->Release();
}

INSTANTIATE_TEST_SUITE_P(
    Triggers, LockedCloseStop,
    ::testing::Values(
        LockedStopCase{"store_stop_while_components_install", true, 5, nullptr, "", StopTrigger::kStoreStop,
                       kInstCancelled},
        LockedStopCase{"child_installer_while_components_install", true, 5, nullptr, "", StopTrigger::kChildInstaller,
                       kInstCancelled},
        LockedStopCase{"code_14_while_components_install", true, 5, nullptr, "", StopTrigger::kCode14, kInstCancelled},
        LockedStopCase{"store_stop_with_the_app_download_past_90", false, std::nullopt, "app_downloading", "0.95",
                       StopTrigger::kStoreStop, kInstSuccess},
        LockedStopCase{"store_stop_while_the_app_installs", false, std::nullopt, "app_installing", "",
                       StopTrigger::kStoreStop, kInstSuccess}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InstallWindowStop, StuckWorkerEndsWithError103AndReleasesTheMutex) {
  // Sets a 200 ms stop wait and restores kStopWait when the test ends.
  test_support::ScopedOverride<std::chrono::milliseconds> stop_wait(InstallWrapper::SetStopWaitForTesting, 200ms,
                                                                    InstallWrapper::kStopWait);
  GlobalConfig::GetInstance().session().exit_code = 0;
  const InstallerOptions& o = GlobalConfig::GetInstance().options();
  int error = 0;
  // This process takes the mutex with the same channel, action and elevation the child uses, so
  // the child's attempt meets it.
  ASSERT_EQ(AcquireInstallerMutex(o.install_config.channel_id.value_or(0), o.install_action, base::IsProcessElevated(),
                                  &error),
            base::NamedMutexResult::kCreated);
  // Another installer is refused while this one holds the mutex...
  EXPECT_EQ(RunChild({"--child", "acquire-mutex"}), 1);
  Dialogs dialogs;
  auto w = OpenWindow();
  // false: the worker ignores the stop, so the window gives it up after the wait.
  auto worker = std::make_unique<FakeWorker>(std::weak_ptr<IInstallNotify>(w), 1, false);
  FakeWorker* fake = worker.get();
  w->SetWorker(std::move(worker));
  w->OnClickInstall();
  ASSERT_TRUE(WaitFor([&] { return fake->main_ran.load(); }, 5s));
  const auto t0 = std::chrono::steady_clock::now();
  Deliver(*w, Ctrl(14));
  // The stop blocked at least the 200 ms wait before giving up.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);  // waited once, then gave up
  EXPECT_TRUE(w->IsClosed());
  // The window no longer holds the worker after giving it up.
  EXPECT_EQ(w->worker(), nullptr);  // left running with its task
  EXPECT_EQ(GlobalConfig::GetInstance().session().exit_code.load(), kInstCancelled);
  EXPECT_TRUE(WaitFor([] {
    return LogText().find("install_task exit stuck") != std::string::npos;
  }, 5s));
  // ...and may start once the stop released it.
  EXPECT_EQ(RunChild({"--child", "acquire-mutex"}), 0);
  // Lets the stuck worker's thread end before the process exits.
  fake->Release();
}

TEST(InstallWindowStop, NotificationsRacingTheCloseNeverReachADeadWindow) {
  Dialogs dialogs;
  auto w = OpenWindow();
  ToInstallingCard(*w);
  // The posters lock this each round, so one of them may hold the last strong reference after
  // w.reset().
  std::weak_ptr<InstallWindow> weak = w;
  std::atomic<bool> done{false};
  std::atomic<int> posted{0};
  // The worker's progress and a handler's environment-check result, from their own threads, as
  // long as the front end exists at all; the last reference may end up on one of them.
  auto poster = [&](int code) {
    // code is captured by value because poster returns before the thread reads it. The rest is by
    // reference and lives until the joins below.
    return std::thread([&, code] {
      while (!done) {
        if (auto front_end = weak.lock()) {
          front_end->NotifyInstallCtrl(Ctrl(code, 2, 42.0));
          ++posted;
        }
      }
    });
  };
  // Two posters, one posting download progress and one the environment-check failure.
  std::thread worker = poster(kCtrlDownloadProgress), handler = poster(kCtrlEnvCheckFailed);
  // What this test guards (no post reaches a freed window) is checked by the sanitizer run of
  // the race tests; here the race must really happen: posts before, during and after the close.
  const bool racing = WaitFor([&] { return posted.load() > 100; }, 5s);
  Deliver(*w, Ctrl(14));
  EXPECT_TRUE(w->IsClosed());
  // Posts counted while the window was already closed but not yet released.
  const int before_release = posted.load();
  ui::RunUntilIdle();
  // Drops this reference; the window may still live on through a poster's lock.
  w.reset();
  WaitFor([&] { return weak.expired(); }, 5s);
  const int at_release = posted.load();
  // Stops the posters and joins them before done, posted and weak go out of scope.
  done = true;
  worker.join();
  handler.join();
  ui::RunUntilIdle();
  EXPECT_TRUE(racing);
  // The count grew between the close and the release, so posts reached the closed window while it
  // was going away.
  EXPECT_GT(at_release, before_release) << "no post came while the closed window was released";
}

// ---- other installer processes ----

TEST(InstallWindowChild, CloseRequestFromAnotherProcessOfTheUserStops) {
  // A 2000 ms delay is long enough to watch the pause; the old value comes back afterwards.
  test_support::ScopedOverride<std::chrono::milliseconds> close_delay(InstallWindow::SetChildCloseDelayForTesting, 2000ms,
                                                                      InstallWindow::kChildCloseDelay);
  Dialogs dialogs;
  auto w = OpenWindow();
  auto worker = std::make_unique<FakeWorker>(std::weak_ptr<IInstallNotify>(w), 1, true);
  FakeWorker* fake = worker.get();
  w->SetWorker(std::move(worker));
  // The handle the front end gives its notifiers is the one other processes reach the window by.
  const NotifyWindow handle = w->GetNotifyWindow();
  ASSERT_TRUE(handle);
  EXPECT_EQ(RunChild({"--child", "post", std::to_string(*handle), "1044"}), 0);
  ASSERT_TRUE(WaitFor([&] {
    ui::RunUntilIdle();
    // The log text is matched exactly as the window writes it, spelling included.
    return LogText().find("recieve child installer msg. delay exit") != std::string::npos;
  }, 5s));
  // The pause keeps the UI thread free: the window still paints before the stop.
  const int paints = w->paint_count();
  w->FindControl("installing_precent_label")->SetText(L"x");
  w->ShowWindow(true);
  ui::RunUntilIdle();
  EXPECT_GT(w->paint_count(), paints);
  // Still not stopping during the pause; the stop follows only after the delay.
  EXPECT_FALSE(w->stopping());
  // The stop follows the pause.
  EXPECT_TRUE(WaitFor([&] {
    ui::RunUntilIdle();
    return w->IsClosed();
  }, 5s));
  // Exactly one stop reached the worker.
  EXPECT_EQ(fake->stops.load(), 1);
  EXPECT_TRUE(w->stopping());
  EXPECT_TRUE(w->IsClosed());
  EXPECT_TRUE(dialogs.shown.empty());
}

TEST(InstallWindowChild, CloseRequestFromAnotherUserIsRefused) {
  // Dropping to another user needs root, so other runs skip.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  Dialogs dialogs;
  auto w = OpenWindow();
  // The child did drop its ids (that failure would return 12), and the post itself failed, which
  // returns 11.
  EXPECT_EQ(RunChild({"--child", "post-as-nobody", std::to_string(w->window_handle()), "1044"}), 11);
  ui::RunUntilIdle();
  EXPECT_FALSE(w->stopping());
  EXPECT_FALSE(w->IsClosed());
}

// A receiver standing for the parent installer's window.
class ParentWindow : public ui::Window {
 public:
  // A class name of its own, so this window is not mistaken for the installer's.
  std::string GetWindowClassName() const override { return "cobblet_install_parent_test"; }
  std::string GetSkinFile() const override { return "cobblet_install_messagebox.xml"; }
  // Records every custom message and reports it as handled.
  bool HandleCustomMessage(unsigned msg, ui::Payload&) override {
    received.push_back(msg);
    return true;
  }
  std::vector<unsigned> received;
};

// A child installer tells the installer that started it to close only with self-update disabled
// and a parent window given.
TEST(InstallWindowChild, TellsItsParentOnlyWithSelfUpdateDisabledAndAParent) {
  struct Case {
    const char* name;
    bool disable_self_update;
    bool parent_given;
    std::vector<unsigned> received;
  };
  // Only the first case, with self-update disabled and a parent given, expects message 1044.
  const Case cases[] = {
      {"self-update disabled, parent given", true, true, {1044}},
      {"self-update enabled, parent given", false, true, {}},
      {"self-update disabled, no parent", true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh parent for each case, so received starts empty.
    ParentWindow parent;
    ASSERT_TRUE(parent.Create({}));
    // Options set here last only for this iteration.
    test_support::ScopedOptions options;
    options->disable_self_update = c.disable_self_update;
    // 0 means no parent window is given.
    options->parent_installer_window = c.parent_given ? parent.handle() : 0;
    Dialogs dialogs;
    auto w = InstallWindow::Create([] { return FeedbackGroupInfo{}; });
    // Runs after what Exec posts before its loop.
    ui::PostTask([&] {
      ui::PostTask([&] {
        EXPECT_EQ(parent.received, c.received);
        w->Stop();
      });
    });
    w->Exec();
    ui::RunUntilIdle();
    // Checked again after Exec, so a late message would also show.
    EXPECT_EQ(parent.received, c.received);
    EXPECT_TRUE(w->IsClosed());
  }
}

// ---- pictures ----

void ExpectLooksLike(ui::Window& w, const std::string& name) {
  // Compares the window with the picture of this name under PN_SKIN_REFERENCE_DIR.
  ui_test::ExpectLooksLike(w, PN_SKIN_REFERENCE_DIR, name);
}

TEST(InstallWindowPictures, StartInstallingAndErrorStates) {
  Dialogs dialogs;
  // Exit code 2, so the error picture shows the network failure text with "[2]".
  GlobalConfig::GetInstance().session().exit_code = 2;
  auto w = OpenWindow();
  EXPECT_EQ(w->current_card(), kCardStart);
  EXPECT_FALSE(w->FindControl("install_btn")->IsEnabled());
  ExpectLooksLike(*w, "start_card");
  ToInstallingCard(*w);
  Deliver(*w, Ctrl(3, 2, 9.0));
  ExpectLooksLike(*w, "installing_card");
  Deliver(*w, Ctrl(100));
  ExpectLooksLike(*w, "installing_card_error");
}

// The start card of an app the install source names (no details fetched at run time): the app's
// area with the name its row holds, in the name row and in the tips line.
TEST(InstallWindowPictures, StartCardOfAnAppFromTheInstallSource) {
  Dialogs dialogs;
  Options().install_config.app_id = "com.morvane.game";
  // No details are fetched, so the name must come from the install source's row.
  Options().app_detail_wanted = false;
  auto w = OpenWindow();
  EXPECT_TRUE(w->FindControl("app_logo_card")->IsVisible());
  EXPECT_FALSE(w->FindControl("main_logo_card")->IsVisible());
  EXPECT_EQ(Text(*w, "app_install_name_label"), "墨帆星仓");
  EXPECT_EQ(Text(*w, "app_install_tips_label"), "安装墨帆玩舍，在电脑端使用墨帆星仓");
  ExpectLooksLike(*w, "start_card_app_source");
}

}  // namespace

// The other processes of these tests: a second installer asking for the single-instance mutex,
// and a process posting to a window of this one (as its own user or as nobody).
int Child(int argc, char** argv) {
  // argv[1] is "--child", so argv[2] is the sub-command; main checked argc >= 3 before calling.
  const std::string what = argv[2];
  if (what == "acquire-mutex") {
    const InstallerOptions& o = GlobalConfig::GetInstance().options();
    int error = 0;
    // Same call and parameters as the parent test uses, so the two contend for one mutex. Returns
    // 0 if it got it, 1 if not.
    return AcquireInstallerMutex(o.install_config.channel_id.value_or(0), o.install_action, base::IsProcessElevated(),
                                 &error) == base::NamedMutexResult::kCreated
               ? 0
               : 1;
  }
  // argv[3] is the window handle and argv[4] the message number; any other argc falls through to
  // 2.
  if ((what == "post" || what == "post-as-nobody") && argc == 5) {
    // The group is set first, because once setuid drops root the process may no longer change its
    // group. Failing either returns 12.
    if (what == "post-as-nobody" && (setgid(65534) != 0 || setuid(65534) != 0)) return 12;
    // 11 when the post fails.
    return ui::PostMessage(std::stoull(argv[3]), static_cast<unsigned>(std::stoul(argv[4]))) ? 0 : 11;
  }
  // Unknown sub-command or wrong argument count.
  return 2;
}

int main(int argc, char** argv) {
  // Canonical path of the running program, for RunChild.
  g_self = fs::canonical("/proc/self/exe").string();
  // Checked before InitGoogleTest, so gtest never parses the child's arguments.
  if (argc >= 3 && std::string(argv[1]) == "--child") return Child(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return window_test::RunWindowTests();
}
