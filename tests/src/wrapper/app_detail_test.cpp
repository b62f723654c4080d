// The app's name and icon from the backend (the devbackend program, in the test process's
// window): asked by installer parameters or at the window's start, answered through the window's
// queue while the window goes on painting, and nothing left of a failed icon download; and what
// waits for the app's details of an app given at run time (the install, the store hand-off over
// the fake store's messaging, its reports, the saved auto-continue task, the quit dialog), also
// while an icon host trickles and a second app is named.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/machine/machine.h"
#include "platform/process/process.h"
#include "platform/text/text.h"
#include "platform/ui_kit/kit.h"
#include "src/common/base/multi_inst.h"
#include "src/global_config.h"
#include "src/tool/app_info_fetcher.h"
#include "src/tool/auto_continue_install.h"
#include "src/wrapper/install_window.h"
#include "tests/common/report/recording_sdk.h"
#include "tests/src/wrapper/window_peers.h"
#include "tests/src/wrapper/window_test_env.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/patience.h"
#include "tests/support/scoped_api_base.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/scoped_override.h"
#include "tests/support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::Patience;
using test_support::WaitFor;
using window_test::DetailBackend;
using window_test::Dialogs;
using window_test::LogText;
using window_test::Logged;
using window_test::RunUntil;

InstallerOptions& Options() { return GlobalConfig::GetInstance().MutableOptionsForTesting(); }

// An app install shown with one bar, on its installing card.
std::shared_ptr<InstallWindow> AppInstallingWindow() {
  window_test::AppInstallOptions("com.game", 0, 0);
  auto w = window_test::OpenWindow();
  window_test::ToInstallingCard(*w);
  return w;
}

struct DetailCase {
  const char* name;
  const char* app_id;
  bool icon_served;
  bool fetched;      // the detail was taken
  bool icon;         // the logo path was kept
  const char* link;  // the name after the app id where a link to another file is planted, or none
};

// Where the app's icon is downloaded to, and where the transfer writes until it is whole.
fs::path IconFile(const std::string& app_id) {
  return platform::machine::ToNativePath(MultiInst::GetInstance().GetTempSubPath(TempFolder::kInstallResources)) /
         (app_id + ".png");
}
fs::path PartialIconFile(const std::string& app_id) { return fs::path(IconFile(app_id)) += ".part"; }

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
  // The link's target is never written through it.
  test_support::TempDir outside;
  const fs::path victim = outside.path() / "victim";
  ASSERT_TRUE(test_support::WriteFile(victim, "keep"));
  if (c.link) {
    fs::create_directories(IconFile(c.app_id).parent_path());
    fs::create_symlink(victim, IconFile(c.app_id).parent_path() / (std::string(c.app_id) + c.link));
  }
  InstallerParams params;
  params.app_id = c.app_id;
  w->OnInstallerParamsChange(params);
  EXPECT_EQ(GlobalConfig::GetInstance().AppId(), c.app_id);
  if (c.fetched) {
    // The fetch answers through the window's queue.
    ASSERT_TRUE(RunUntil([&] { return w->display_name() == L"星之旅"; }, Patience(10s)));
    EXPECT_EQ(GlobalConfig::GetInstance().DisplayName(), "星之旅");
    EXPECT_EQ(GlobalConfig::GetInstance().AppType(), 2);
    EXPECT_EQ(w->FindControl("app_install_name_label")->GetText(), L"星之旅");
  } else {
    EXPECT_EQ(w->display_name(), L"墨帆玩舍");
    EXPECT_TRUE(Logged("FetchAppDetail return."));
  }
  if (c.icon) {
    // The icon follows the details.
    ASSERT_TRUE(RunUntil([&] { return !w->app_logo_path().empty(); }, Patience(10s)));
    EXPECT_EQ(test_support::ReadFile(platform::machine::ToNativePath(w->app_logo_path())), "PNGDATA");
    EXPECT_EQ(w->FindControl("app_label")->bk_image(), w->app_logo_path());
    EXPECT_FALSE(fs::is_symlink(IconFile(c.app_id)));
  } else {
    if (c.fetched) {
      EXPECT_TRUE(Logged("FetchAppDetail get icon failed."));
    }
    // The icon's failure reaches the window through its queue after the line is logged.
    EXPECT_TRUE(
        RunUntil([&] { return w->FindControl("app_label")->bk_image() == L"img/sdk_kivo.png"; }, Patience(10s)));
    EXPECT_TRUE(w->app_logo_path().empty());
    // Nothing of a failed download is left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(IconFile(c.app_id))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(PartialIconFile(c.app_id))));
  }
  EXPECT_EQ(test_support::ReadFile(victim), "keep");
}

INSTANTIATE_TEST_SUITE_P(
    Backend, AppDetailFetch,
    ::testing::Values(DetailCase{"name_and_icon", "com.star", true, true, true, nullptr},
                      DetailCase{"icon_missing_keeps_the_default_image", "com.star", false, true, false, nullptr},
                      DetailCase{"placeholder_app_asks_nothing", "com.zarurevur.install.x", true, false, false, nullptr},
                      // The transfer refuses the link and removes it; the icon is not taken.
                      DetailCase{"link_at_the_partial_name_is_never_followed", "com.star", true, true, false, ".png.part"},
                      // The whole icon takes the name in the link's place.
                      DetailCase{"link_at_the_icon_name_is_replaced", "com.star", true, true, true, ".png"}),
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
  ASSERT_TRUE(RunUntil([&] { return w->display_name() == L"星之旅"; }, Patience(10s)));
  if (c.logo[0] == L'\0') {
    ASSERT_TRUE(RunUntil([&] { return !w->app_logo_path().empty(); }, Patience(10s)));
  }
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
  DetailBackend backend(DetailBackend::DetailFault("stall", 20000));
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


// ---- what waits for the details of an app given at run time ----

// An app install shown with one bar whose app the from-source option named at run time, without
// a product install (no worker): the install source says app type 1, the backend says 2.
void RunTimeApp(std::uint32_t flags) {
  window_test::AppInstallOptions("com.star", 1, flags);
  Options().app_detail_wanted = true;
}

// The analytics SDK for the test's scope: every event recorded at once.
class RecordedEvents {
 public:
  RecordedEvents() {
    cobblet_report::Reporter::SetSdkForTesting(sdk_);
    cobblet_report::Reporter::Instance().ResetForTesting();
  }
  ~RecordedEvents() { cobblet_report::Reporter::SetSdkForTesting(nullptr); }
  RecordedEvents(const RecordedEvents&) = delete;
  RecordedEvents& operator=(const RecordedEvents&) = delete;
  // The "apptype" of the installing card's first impression; empty before one.
  std::string InstallingCardAppType() const {
    for (const RecordedEvent& e : sdk_->Events()) {
      const auto card = e.params.find("card_id");
      if (e.name == "qv_imp" && card != e.params.end() && card->second == kCardInstalling) return e.params.at("apptype");
    }
    return {};
  }

 private:
  std::shared_ptr<RecordingSdk> sdk_ = std::make_shared<RecordingSdk>();
};

enum class Start { kInstallModeOne, kContinued, kQuickClick };

struct HandOffCase {
  const char* name;
  Start start;
  const char* fault;      // on the detail request, for 4 s: "delay" (then answered) or "stall" (then failed)
  const char* app_type;   // in the hand-off and the reports after the install's start
};

void PrintTo(const HandOffCase& c, std::ostream* os) { *os << c.name; }

class RunTimeAppHandOff : public ::testing::TestWithParam<HandOffCase> {};

// The install starts at once (install mode 1, a continued install) or on a click as soon as the
// start card shows: it waits for the details while the window paints, then hands the app to the
// store with the type the request ended with.
TEST_P(RunTimeAppHandOff, CarriesTheTypeTheDetailRequestEndedWith) {
  const HandOffCase& c = GetParam();
  DetailBackend backend(DetailBackend::DetailFault(c.fault, 4000));
  backend.SetDetail("com.star", "星之旅", backend.FileUrl("icon.png"), 2);
  RunTimeApp(0);
  if (c.start == Start::kInstallModeOne) Options().install_config.install_mode = 1;
  if (c.start == Start::kContinued) Options().continue_count = 1;
  Dialogs dialogs;
  RecordedEvents events;
  window_test::WatchPauses pauses;
  window_test::Store store;
  auto w = window_test::OpenWindow();
  if (c.start == Start::kQuickClick) {
    ASSERT_TRUE(w->Click("authorize_option"));
    ASSERT_TRUE(w->Click("install_btn"));
  }
  // While the request is held: the install has not started, the window paints.
  EXPECT_EQ(w->current_card(), kCardStart);
  EXPECT_TRUE(store.Urls().empty());
  const int paints = w->paint_count();
  w->FindControl("app_install_tips_label")->SetText(L"x");
  EXPECT_TRUE(RunUntil([&] { return w->paint_count() > paints; }, 2s));

  ASSERT_TRUE(RunUntil([&] { return !store.Urls().empty(); }, Patience(30s)));
  const std::string url = store.Urls().at(0);
  EXPECT_EQ(url.rfind("Playnook://app/installAndNoticeDownloader?", 0), 0u) << url;
  EXPECT_NE(url.find("pkgname=com.star&"), std::string::npos) << url;
  EXPECT_NE(url.find(std::string("&game_type=") + c.app_type + "&"), std::string::npos) << url;
  EXPECT_EQ(events.InstallingCardAppType(), c.app_type);
  EXPECT_EQ(w->current_card(), kCardInstalling);
  EXPECT_TRUE(dialogs.shown.empty());
  // The store goes: its watcher ends the run (and no longer pauses on this test's seam).
  store.End();
  EXPECT_TRUE(RunUntil([&] { return w->IsClosed(); }, Patience(10s)));
}

INSTANTIATE_TEST_SUITE_P(
    Starts, RunTimeAppHandOff,
    ::testing::Values(HandOffCase{"install_mode_one", Start::kInstallModeOne, "delay", "2"},
                      HandOffCase{"continued_install", Start::kContinued, "delay", "2"},
                      HandOffCase{"quick_click", Start::kQuickClick, "delay", "2"},
                      HandOffCase{"stalled_request_falls_back_to_the_sources_type", Start::kInstallModeOne, "stall",
                                  "1"}),
    [](const auto& info) { return std::string(info.param.name); });

// A continued install with the device check saves the task to continue it again: with the app's
// type and name from the backend.
TEST(RunTimeAppDetailReaders, SavedContinueTaskCarriesTheBackendsTypeAndName) {
  DetailBackend backend(DetailBackend::DetailFault("delay", 1500));
  backend.SetDetail("com.star", "星之旅", backend.FileUrl("icon.png"), 2);
  RunTimeApp(kFlagRequestEnvTest);
  Options().continue_count = 1;
  Dialogs dialogs;
  window_test::Store store;
  auto w = window_test::OpenWindow();
  ASSERT_TRUE(RunUntil([&] { return !store.Urls().empty(); }, Patience(30s)));
  EXPECT_EQ(store.Urls().at(0).rfind("Playnook://client/openDeviceCheck?", 0), 0u);
  const json task = json::parse(test_support::ReadFile(platform::machine::ToNativePath(ContinueInstallTaskPath())));
  EXPECT_EQ(task.at("count"), 2);
  const json saved = json::parse(task.at("installer_param").get<std::string>());
  EXPECT_EQ(saved.at("app_type"), 2);
  EXPECT_EQ(saved.at("display_name"), "星之旅");
  w->Stop();
}

// A close while the install waits for the details: the quit dialog comes once they are in, with
// the app's name.
TEST(RunTimeAppDetailReaders, QuitDialogNamesTheAppFromItsDetails) {
  DetailBackend backend(DetailBackend::DetailFault("delay", 1500));
  backend.SetDetail("com.star", "星之旅", backend.FileUrl("icon.png"), 2);
  RunTimeApp(0);
  Options().install_config.install_mode = 1;
  Dialogs dialogs;
  dialogs.answer = 2;  // stay
  auto w = window_test::OpenWindow();
  ASSERT_TRUE(w->Close(1));
  ui::RunUntilIdle();
  EXPECT_TRUE(dialogs.shown.empty());
  EXPECT_FALSE(w->IsClosed());
  ASSERT_TRUE(RunUntil([&] { return !dialogs.shown.empty(); }, Patience(30s)));
  EXPECT_EQ(dialogs.shown[0].card, "quit_install_card");
  EXPECT_EQ(dialogs.shown[0].content, L"确定要退出安装星之旅程序吗？");
  EXPECT_FALSE(w->IsClosed());
  w->Stop();
}

// ---- an icon host that trickles ----

// The detail request's bound in these tests, and what a wait for it may take beyond.
constexpr auto kDetailBound = 3s;
constexpr auto kMargin = 12s;

enum class Asked { kHandOff, kClose };

struct TrickleCase {
  const char* name;
  // Every detail request after the first is held past its bound (then fails), else answered
  // after a second.
  bool second_held;
  Asked asked;
  // The first app's icon is small and shown before the second app is named; the second app's
  // icon trickles then.
  bool first_icon_shown = false;
  // Apps named one after the other at once, the second app last (faster than their details come).
  int apps_named = 1;
};

void PrintTo(const TrickleCase& c, std::ostream* os) { *os << c.name; }

class TricklingIconHost : public ::testing::TestWithParam<TrickleCase> {};

// An icon trickles in (2 bytes a second: never whole within the test), the first app's or the
// second's, when installer parameters name a second app (or a burst of apps, the second app
// last). The second app's details never wait behind an icon or an earlier app: the hand-off
// after the install and a close asked meanwhile come within the detail request's bound and name
// the second app with its own type; nothing of the first app stays (its icon, name or type), and
// a stale icon is never shown for the second app.
TEST_P(TricklingIconHost, WhatWaitsForTheSecondAppsDetailsWaitsAtMostTheirBound) {
  const TrickleCase& c = GetParam();
  const test_support::ScopedOverride<int> bound(SetAppDetailTimeoutForTesting,
                                                static_cast<int>(std::chrono::milliseconds(kDetailBound).count()),
                                                kAppDetailTimeoutMs);
  // The first request is answered at once, every later one after a second, or held.
  const json later = c.second_held ? json{{"kind", "stall"}, {"stall_ms", 30000}, {"times", -1}}
                                   : json{{"kind", "delay"}, {"stall_ms", 1000}, {"times", -1}};
  const json faults = json::array(
      {{{"route", window_test::kAppDetailRoute},
        {"steps", json::array({{{"kind", "delay"}, {"stall_ms", 0}, {"times", 1}}, later})}}});
  DetailBackend backend(faults, 2);
  const std::string big(64 << 10, 'S');
  test_support::WriteFile(backend.files() / "star.png", c.first_icon_shown ? std::string("PNGA") : big);
  test_support::WriteFile(backend.files() / "next.png", c.first_icon_shown ? big : std::string("PNGB"));
  backend.SetDetail("com.star", "星之旅", backend.FileUrl("star.png"), 2);
  backend.SetDetail("com.next", "月之港", backend.FileUrl("next.png"), 3);
  // The apps named before the second one in a burst: the first app's type, icons of their own.
  std::vector<std::string> burst;
  for (int i = 1; i < c.apps_named; ++i) {
    burst.push_back("com.mid" + std::to_string(i));
    test_support::WriteFile(backend.files() / (burst.back() + ".png"), "PNGM");
    backend.SetDetail(burst.back(), "中途" + std::to_string(i), backend.FileUrl(burst.back() + ".png"), 2);
  }
  burst.push_back("com.next");
  RunTimeApp(0);
  Dialogs dialogs;
  dialogs.answer = 2;  // stay
  window_test::WatchPauses pauses;
  window_test::Store store;
  auto w = window_test::OpenWindow();
  ui::Control* logo = w->FindControl("app_label");
  ASSERT_TRUE(RunUntil([&] { return w->display_name() == L"星之旅"; }, Patience(10s)));
  if (c.first_icon_shown) {
    ASSERT_TRUE(RunUntil([&] { return !w->app_logo_path().empty(); }, Patience(10s)));
    ASSERT_EQ(platform::machine::ToNativePath(logo->bk_image()), IconFile("com.star"));
  } else {
    // The first app's icon is on its way.
    ASSERT_TRUE(RunUntil([&] { return fs::exists(PartialIconFile("com.star")); }, Patience(10s)));
  }

  w->ShowWindow(false);
  std::thread([&] {
    for (const std::string& app : burst) {
      InstallerParams params;
      params.app_id = app;
      w->NotifyInstallerParams(params);
    }
  }).join();
  ASSERT_TRUE(RunUntil([] { return GlobalConfig::GetInstance().AppId() == "com.next"; }, 5s));
  // The moment another app is named, nothing of the first one is shown or read.
  EXPECT_EQ(logo->bk_image(), L"img/sdk_kivo.png");
  EXPECT_TRUE(w->app_logo_path().empty());
  EXPECT_EQ(w->display_name(), L"墨帆玩舍");
  EXPECT_EQ(w->FindControl("app_install_name_label")->GetText(), L"墨帆玩舍");
  EXPECT_EQ(w->FindControl("app_install_tips_label")->GetText().find(L"星之旅"), std::wstring::npos);
  EXPECT_EQ(GlobalConfig::GetInstance().AppType(), 1) << "the install source's type";
  if (c.asked == Asked::kHandOff) {
    std::thread([&] { w->NotifyInstallCtrl(InstallCtrlInfo{kCtrlComplete}); }).join();
    ASSERT_TRUE(RunUntil([&] { return !store.Urls().empty(); }, kDetailBound + kMargin));
    const std::string url = store.Urls().at(0);
    EXPECT_EQ(url.rfind("Playnook://app/installAndNoticeDownloader?", 0), 0u) << url;
    EXPECT_NE(url.find("pkgname=com.next&"), std::string::npos) << url;
    // Its own type, or without its details the install source's: never the first app's.
    EXPECT_NE(url.find(c.second_held ? "&game_type=1&" : "&game_type=3&"), std::string::npos) << url;
  } else {
    ASSERT_TRUE(w->Close(1));
    ASSERT_TRUE(RunUntil([&] { return !dialogs.shown.empty(); }, kDetailBound + kMargin));
    EXPECT_EQ(dialogs.shown[0].card, "quit_install_card");
    if (!c.second_held) {
      EXPECT_EQ(dialogs.shown[0].content, L"确定要退出安装月之港程序吗？");
    }
    EXPECT_FALSE(w->IsClosed());
  }
  EXPECT_EQ(c.second_held, Logged("GetAppDetail failed."));
  if (c.second_held) {
    EXPECT_EQ(w->display_name(), L"墨帆玩舍");
    EXPECT_EQ(w->FindControl("app_install_name_label")->GetText(), L"墨帆玩舍");
  } else {
    EXPECT_EQ(w->display_name(), L"月之港");
    EXPECT_EQ(w->FindControl("app_install_name_label")->GetText(), L"月之港");
    EXPECT_EQ(GlobalConfig::GetInstance().AppType(), 3);
  }

  // No icon download is left half-written; the logo is the second app's, or the store's image
  // without its details or while its icon trickles.
  for (const std::string& app : {std::string("com.star"), std::string("com.next")}) {
    EXPECT_TRUE(RunUntil([&] { return !fs::exists(PartialIconFile(app)) || (c.first_icon_shown && app == "com.next"); },
                         Patience(10s)))
        << app;
  }
  EXPECT_EQ(fs::exists(IconFile("com.star")), c.first_icon_shown);
  for (std::size_t i = 0; i + 1 < burst.size(); ++i) EXPECT_FALSE(fs::exists(IconFile(burst[i]))) << burst[i];
  if (c.second_held || c.first_icon_shown) {
    ui::RunUntilIdle();
    EXPECT_TRUE(w->app_logo_path().empty());
    EXPECT_EQ(logo->bk_image(), L"img/sdk_kivo.png");
  } else {
    ASSERT_TRUE(RunUntil([&] { return !w->app_logo_path().empty(); }, Patience(10s)));
    EXPECT_EQ(platform::machine::ToNativePath(w->app_logo_path()), IconFile("com.next"));
    EXPECT_EQ(test_support::ReadFile(IconFile("com.next")), "PNGB");
    EXPECT_EQ(logo->bk_image(), w->app_logo_path());
  }
  w->Stop();
}

INSTANTIATE_TEST_SUITE_P(
    SecondApp, TricklingIconHost,
    ::testing::Values(TrickleCase{"hand_off_with_its_details", false, Asked::kHandOff},
                      TrickleCase{"hand_off_when_its_request_runs_into_the_bound", true, Asked::kHandOff},
                      TrickleCase{"close_with_its_details", false, Asked::kClose},
                      TrickleCase{"close_when_its_request_runs_into_the_bound", true, Asked::kClose},
                      TrickleCase{"first_icon_shown_then_the_second_trickles", false, Asked::kHandOff, true},
                      TrickleCase{"seven_apps_named_faster_than_their_details_come", false, Asked::kHandOff, false, 7},
                      TrickleCase{"seven_apps_named_then_a_close", false, Asked::kClose, false, 7}),
    [](const auto& info) { return std::string(info.param.name); });

// An icon that trickles on its own ends at the icon's bound: nothing of it is left, and the
// window keeps the store's image.
TEST(AppIconBound, TricklingIconEndsAtItsOwnBound) {
  const test_support::ScopedOverride<std::chrono::milliseconds> bound(InstallWindow::SetAppIconTimeoutForTesting,
                                                                      2s, InstallWindow::kAppIconTimeout);
  DetailBackend backend(json::array(), 2);
  test_support::WriteFile(backend.files() / "star.png", std::string(64 << 10, 'S'));
  backend.SetDetail("com.star", "星之旅", backend.FileUrl("star.png"), 2);
  RunTimeApp(0);
  Dialogs dialogs;
  auto w = window_test::OpenWindow();
  ASSERT_TRUE(RunUntil([&] { return fs::exists(PartialIconFile("com.star")); }, Patience(10s)));
  EXPECT_TRUE(RunUntil([] { return LogText().find("FetchAppDetail get icon failed.") != std::string::npos; },
                       2s + kMargin));
  EXPECT_TRUE(RunUntil([&] { return !fs::exists(PartialIconFile("com.star")); }, 5s));
  EXPECT_FALSE(fs::exists(IconFile("com.star")));
  EXPECT_TRUE(w->app_logo_path().empty());
  EXPECT_EQ(w->FindControl("app_label")->bk_image(), L"img/sdk_kivo.png");
  EXPECT_EQ(w->display_name(), L"星之旅");
  w->Stop();
}

}  // namespace
