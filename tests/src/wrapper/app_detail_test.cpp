// The app's name and icon from the backend (the devbackend program, in the test process's
// window): asked by installer parameters or at the window's start, answered through the window's
// queue while the window goes on painting, and nothing left of a failed icon download.
// Each test runs in a process of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/machine/machine.h"
#include "platform/process/process.h"
#include "platform/text/text.h"
#include "platform/ui_kit/kit.h"
#include "src/common/base/multi_inst.h"
#include "src/global_config.h"
#include "src/wrapper/install_window.h"
#include "tests/src/wrapper/window_test_env.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/scoped_api_base.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::WaitFor;
using window_test::Dialogs;
using window_test::LogText;
using window_test::Logged;
using window_test::RunUntil;

InstallerOptions& Options() { return GlobalConfig::GetInstance().MutableOptionsForTesting(); }

// An app install shown with one bar, on its installing card.
std::shared_ptr<InstallWindow> AppInstallingWindow() {
  InstallerOptions& o = Options();
  o.flags = kFlagShowProgress;
  o.install_config.app_id = "com.game";
  o.install_config.app_type = 0;
  o.install_config.client_type = 1;
  o.install_config.channel_id = 2000;
  o.install_config.pullup_type = 2;
  auto w = window_test::OpenWindow();
  window_test::ToInstallingCard(*w);
  return w;
}

// The devbackend with an app-detail table and a folder of files it serves.
class DetailBackend {
 public:
  // `stall_ms`: the detail request is held that long, then dropped.
  explicit DetailBackend(std::int64_t stall_ms = 0) {
    fs::create_directories(dir_.path() / "data");
    fs::create_directories(files());
    std::vector<std::wstring> args = {L"--data", (dir_.path() / "data").wstring(), L"--components", files().wstring(),
                                      L"--ports-file", (dir_.path() / "ports.json").wstring()};
    if (stall_ms > 0) {
      const json faults = json::array(
          {{{"route", "/v3/pral_get_app_detail"},
            {"steps", json::array({{{"kind", "stall"}, {"stall_ms", stall_ms}, {"times", -1}}})}}});
      test_support::WriteFile(dir_.path() / "faults.json", faults.dump());
      args.insert(args.end(), {L"--faults", (dir_.path() / "faults.json").wstring()});
    }
    auto r = test_support::StartChild(platform::text::Utf8ToWide(DEVBACKEND_PATH), args);
    if (r.process) process_.emplace(std::move(*r.process));
    EXPECT_TRUE(WaitFor([&] { return fs::exists(dir_.path() / "ports.json"); }, 20s));
    ports_ = json::parse(test_support::ReadFile(dir_.path() / "ports.json"));
    api_base_.emplace("http://127.0.0.1:" + std::to_string(ports_.at("http_port").get<int>()));
  }
  ~DetailBackend() {
    if (process_) {
      process_->Terminate(0);
      process_->Wait(5000ms);
    }
  }
  fs::path files() const { return dir_.path() / "files"; }
  std::string FileUrl(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(ports_.at("components_port").get<int>()) + "/components/" + name;
  }
  void SetDetail(const std::string& pkg, const std::string& name, const std::string& icon_url) {
    json table = {{pkg, {{"pkg_name", pkg}, {"app_name", name}, {"icon", icon_url}, {"downloader_icon", icon_url},
                         {"game_type", 2}}}};
    test_support::WriteFile(dir_.path() / "data" / "app_detail.json", table.dump());
  }

 private:
  test_support::TempDir dir_;
  std::optional<platform::process::Process> process_;
  json ports_;
  std::optional<test_support::ScopedApiBase> api_base_;
};

struct DetailCase {
  const char* name;
  const char* app_id;
  bool icon_served;
  bool fetched;      // the detail was taken
  bool icon;         // the logo path was kept
};

// Where the app's icon is downloaded to.
fs::path IconFile(const std::string& app_id) {
  return platform::machine::ToNativePath(MultiInst::GetInstance().GetTempSubPath(TempFolder::kInstallResources)) /
         (app_id + ".png");
}

void PrintTo(const DetailCase& c, std::ostream* os) { *os << c.name; }

class AppDetailFetch : public ::testing::TestWithParam<DetailCase> {};

TEST_P(AppDetailFetch, NameAndIconWhenTheBackendHasThem) {
  const DetailCase& c = GetParam();
  DetailBackend backend;
  if (c.icon_served) test_support::WriteFile(backend.files() / "icon.png", "PNGDATA");
  backend.SetDetail(c.app_id, "星之旅", backend.FileUrl("icon.png"));
  Dialogs dialogs;
  auto w = AppInstallingWindow();
  w->ShowWindow(false);
  InstallerParams params;
  params.app_id = c.app_id;
  w->OnInstallerParamsChange(params);
  EXPECT_EQ(GlobalConfig::GetInstance().AppId(), c.app_id);
  if (c.fetched) {
    // The fetch answers through the window's queue.
    ASSERT_TRUE(RunUntil([&] { return w->display_name() == L"星之旅"; }, 10s));
    EXPECT_EQ(GlobalConfig::GetInstance().DisplayName(), "星之旅");
    EXPECT_EQ(GlobalConfig::GetInstance().AppType(), 2);
    EXPECT_EQ(w->FindControl("app_install_name_label")->GetText(), L"星之旅");
  } else {
    EXPECT_EQ(w->display_name(), L"墨帆玩舍");
    EXPECT_TRUE(Logged("FetchAppDetail return."));
  }
  if (c.icon) {
    ASSERT_FALSE(w->app_logo_path().empty());
    EXPECT_EQ(test_support::ReadFile(platform::machine::ToNativePath(w->app_logo_path())), "PNGDATA");
    EXPECT_EQ(w->FindControl("app_label")->bk_image(), w->app_logo_path());
  } else {
    EXPECT_TRUE(w->app_logo_path().empty());
    EXPECT_EQ(w->FindControl("app_label")->bk_image(), L"img/sdk_kivo.png");
    // Nothing of a failed download is left behind.
    EXPECT_FALSE(fs::exists(IconFile(c.app_id)));
  }
  if (c.fetched && !c.icon) {
    EXPECT_TRUE(Logged("FetchAppDetail get icon failed."));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Backend, AppDetailFetch,
    ::testing::Values(DetailCase{"name_and_icon", "com.star", true, true, true},
                      DetailCase{"icon_missing_keeps_the_default_image", "com.star", false, true, false},
                      DetailCase{"placeholder_app_asks_nothing", "com.zarurevur.install.x", true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// An app given at run time (the from-source option named it): the window opens at once with the
// store's image and the app area's texts, and takes the app's name and logo when they arrive.
struct RunTimeAppCase {
  const char* name;
  bool icon_served;
  const wchar_t* logo;  // "" for the downloaded icon
};

void PrintTo(const RunTimeAppCase& c, std::ostream* os) { *os << c.name; }

class AppGivenAtRunTime : public ::testing::TestWithParam<RunTimeAppCase> {};

TEST_P(AppGivenAtRunTime, StartCardShowsTheAppsNameAndLogo) {
  const RunTimeAppCase& c = GetParam();
  DetailBackend backend;
  if (c.icon_served) test_support::WriteFile(backend.files() / "icon.png", "PNGDATA");
  backend.SetDetail("com.star", "星之旅", backend.FileUrl("icon.png"));
  Options().flags = 0;
  Options().install_config.app_id = "com.star";
  Options().app_detail_wanted = true;
  Dialogs dialogs;
  auto w = window_test::OpenWindow();
  ASSERT_TRUE(RunUntil([&] { return w->display_name() == L"星之旅"; }, 10s));
  const std::wstring logo = c.logo[0] ? std::wstring(c.logo) : w->app_logo_path();
  EXPECT_FALSE(logo.empty());
  EXPECT_EQ(w->FindControl("app_label")->bk_image(), logo);
  EXPECT_TRUE(w->FindControl("app_logo_card")->IsVisible());
  EXPECT_EQ(w->FindControl("app_install_name_label")->GetText(), L"星之旅");
  EXPECT_EQ(w->FindControl("app_install_tips_label")->GetText(), L"安装墨帆玩舍，在电脑端使用星之旅");
  EXPECT_EQ(w->title(), L"星之旅");
}

INSTANTIATE_TEST_SUITE_P(Icons, AppGivenAtRunTime,
                         ::testing::Values(RunTimeAppCase{"downloaded_icon", true, L""},
                                           RunTimeAppCase{"no_icon_takes_the_stores_image", false,
                                                          L"img/sdk_kivo.png"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A backend that holds the detail request: the window is built, paints and closes meanwhile;
// the answer, when it comes, finds no window.
struct StalledCase {
  const char* name;
  bool from_params;  // asked by installer parameters, else by the from-source option at the start
};

void PrintTo(const StalledCase& c, std::ostream* os) { *os << c.name; }

class StalledDetailBackend : public ::testing::TestWithParam<StalledCase> {};

TEST_P(StalledDetailBackend, WindowPaintsAndClosesMeanwhile) {
  DetailBackend backend(20000);
  backend.SetDetail("com.star", "星之旅", backend.FileUrl("icon.png"));
  Options().flags = 0;
  Options().install_config.app_id = "com.star";
  Options().app_detail_wanted = !GetParam().from_params;
  Dialogs dialogs;
  auto w = window_test::OpenWindow();
  if (GetParam().from_params) {
    w->ShowWindow(false);
    InstallerParams params;
    params.app_id = "com.star";
    w->OnInstallerParamsChange(params);
    w->ShowWindow(true);
  }
  EXPECT_TRUE(Logged("FetchAppDetail start."));
  const int paints = w->paint_count();
  w->FindControl("app_install_tips_label")->SetText(L"x");
  EXPECT_TRUE(RunUntil([&] { return w->paint_count() > paints; }, 5s));
  w->Stop();
  EXPECT_TRUE(RunUntil([&] { return w->IsClosed(); }, 5s));
  // Closed while the request was still held.
  EXPECT_EQ(LogText().find("GetAppDetail failed."), std::string::npos);
  EXPECT_EQ(w->display_name(), L"墨帆玩舍");
}

INSTANTIATE_TEST_SUITE_P(Fetches, StalledDetailBackend,
                         ::testing::Values(StalledCase{"window_start", false}, StalledCase{"installer_params", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
