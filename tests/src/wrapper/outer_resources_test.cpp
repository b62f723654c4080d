// The outer resources of an installer started for an app (main-button images, app logo, window
// icon) and their order of precedence, and the start card that starts the install by itself
// (offscreen driver, the same program as the window's other tests).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/machine/machine.h"
#include "platform/text/text.h"
#include "platform/ui_kit/kit.h"
#include "src/common/base/app_logger.h"
#include "src/global_config.h"
#include "src/wrapper/install_window.h"
#include "tests/src/wrapper/window_test_env.h"
#include "tests/support/files.h"
#include "tests/support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

InstallConfig& Config() { return GlobalConfig::GetInstance().MutableOptionsForTesting().install_config; }
InstallerOptions& Options() { return GlobalConfig::GetInstance().MutableOptionsForTesting(); }

fs::path OuterFile(const std::string& app_id, const std::string& file) {
  return platform::machine::ToNativePath(GetInstallerResPath(app_id, file));
}

using window_test::Logged;

std::shared_ptr<InstallWindow> OpenWindow() {
  auto w = InstallWindow::Create([] { return FeedbackGroupInfo{}; });
  ui::CreateParams params;
  params.title = w->display_name();
  EXPECT_TRUE(w->ui::Window::Create(params)) << w->error();
  w->ShowStartUI();
  ui::RunUntilIdle();
  return w;
}

TEST(OuterResources, MainButtonImageComesFromTheOuterFolderThenTheSkinThenTheDefault) {
  constexpr char kApp[] = "com.example.game";
  struct Case {
    const char* name;
    bool use_outer;
    const char* app_id;
    bool outer_file;
    const char* source_trace;
    std::wstring expected;  // for the normal state
  } cases[] = {
      {"outer file present", true, kApp, true, "", GetInstallerResPath(kApp, "img/main_app_btn_normal.png")},
      {"outer file missing: the skin's app image", true, kApp, false, "", L"img/main_app_btn_normal.png"},
      {"outer option off: the skin's app image", false, kApp, true, "", L"img/main_app_btn_normal.png"},
      {"no app id: the default", true, "", true, "", L"img/main_btn_normal.png"},
      {"SDK source: never the skin's app image", false, kApp, false, "ZarureVur", L"img/main_btn_normal.png"},
      {"SDK source still takes the outer file", true, kApp, true, "ZarureVur",
       GetInstallerResPath(kApp, "img/main_app_btn_normal.png")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options().use_outer_resource = c.use_outer;
    Config().app_id = c.app_id;
    Config().source_trace = c.source_trace;
    std::error_code ec;
    fs::remove(OuterFile(kApp, "img/main_app_btn_normal.png"), ec);
    if (c.outer_file) test_support::WriteFile(OuterFile(kApp, "img/main_app_btn_normal.png"), "png");
    EXPECT_EQ(SelectMainButtonImage(L"img/main_app_btn_normal.png", L"img/main_btn_normal.png"), c.expected);
  }
  // An app id that is not a folder name never reaches outside the resources folder.
  Options().use_outer_resource = true;
  Config().app_id = "../../etc";
  Config().source_trace = "ZarureVur";
  EXPECT_TRUE(GetInstallerResPath("../../etc", "img/main_app_btn_normal.png").empty());
  EXPECT_EQ(SelectMainButtonImage(L"img/main_app_btn_normal.png", L"img/main_btn_normal.png"), L"img/main_btn_normal.png");
}

TEST(OuterResources, OuterLogoAndIconAreUsedWhenPresent) {
  constexpr char kApp[] = "com.example.withlogo";
  Options().use_outer_resource = true;
  Config().app_id = kApp;
  test_support::WriteFile(OuterFile(kApp, "img/app_logo.png"),
                          test_support::ReadFile(fs::path(PN_SKIN_IMG_DIR) / "carousel_1.png"));
  test_support::WriteFile(OuterFile(kApp, "app.ico"),
                          test_support::ReadFile(fs::path(PN_SKIN_IMG_DIR).parent_path() / "app_icon.ico"));
  auto w = OpenWindow();
  EXPECT_EQ(w->FindControl("app_label")->bk_image(), GetInstallerResPath(kApp, "img/app_logo.png"));
  EXPECT_TRUE(Logged("logo exist. use it"));
  EXPECT_TRUE(Logged("try set outer icon"));
}

TEST(OuterResources, MissingOuterLogoAndIconKeepTheWindowsOwn) {
  Options().use_outer_resource = true;
  Config().app_id = "com.example.nologo";
  auto w = OpenWindow();
  EXPECT_NE(w->FindControl("app_label")->bk_image(), GetInstallerResPath("com.example.nologo", "img/app_logo.png"));
  EXPECT_TRUE(Logged("warning. logo not exit. ec"));
  EXPECT_TRUE(Logged("try load outer icon failed"));
}

// ---- the start card ----

class CountingWorker : public InstallImpl {
 public:
  using InstallImpl::InstallImpl;
  int32_t Main() override {
    ++runs;
    SetTerminalState(kCtrlComplete);
    return 0;
  }
  void Stop() override {}
  void Pause() override {}
  void Resume() override {}
  static inline std::atomic<int> runs{0};
};

// The window as Exec makes it, with a counting worker set before the start card shows.
void OpenWithCountingWorker(std::shared_ptr<InstallWindow>* window) {
  CountingWorker::runs = 0;
  auto& w = *window = InstallWindow::Create([] { return FeedbackGroupInfo{}; });
  w->SetWorker(std::make_unique<CountingWorker>(std::weak_ptr<IInstallNotify>(w)));
  ui::CreateParams params;
  ASSERT_TRUE(w->ui::Window::Create(params));
  w->ShowStartUI();
  ui::RunUntilIdle();
}

TEST(StartCard, ContinuedRunStartsTheInstallWithoutAClick) {
  Options().continue_count = 1;
  std::shared_ptr<InstallWindow> w;
  ASSERT_NO_FATAL_FAILURE(OpenWithCountingWorker(&w));
  EXPECT_EQ(w->current_card(), kCardInstalling);
  EXPECT_FALSE(w->FindControl("install_start_card")->IsVisible());
  EXPECT_TRUE(test_support::WaitFor([] { return CountingWorker::runs.load() == 1; }, 5s));
  w->Stop();
}

TEST(StartCard, FirstRunWaitsForTheInstallButton) {
  std::shared_ptr<InstallWindow> w;
  ASSERT_NO_FATAL_FAILURE(OpenWithCountingWorker(&w));
  EXPECT_EQ(w->current_card(), kCardStart);
  EXPECT_TRUE(w->FindControl("install_start_card")->IsVisible());
  EXPECT_TRUE(w->FindControl("expand_btn")->IsVisible());
  EXPECT_EQ(CountingWorker::runs.load(), 0);
}

}  // namespace
