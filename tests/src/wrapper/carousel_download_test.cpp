// The carousel pictures (offscreen driver, the same program as the window's other tests): served
// by a real HTTP server on loopback, downloaded into the carousel folder and shown on the
// installing card only when every one arrived.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/text/text.h"
#include "platform/ui_kit/kit.h"
#include "src/common/base/app_logger.h"
#include "src/global_config.h"
#include "src/wrapper/carousel_download.h"
#include "src/wrapper/install_window.h"
#include "tests/src/wrapper/window_test_env.h"
#include "tests/support/files.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/wait_for.h"
#include "tools/devbackend/range_server/range_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The one reference picture is both served and compared byte for byte against what lands in the
// carousel folder.
std::string Picture() { return test_support::ReadFile(fs::path(PN_SKIN_IMG_DIR) / "carousel_1.png"); }

// The same picture claiming a width no window needs.
std::string HugePicture() {
  std::string png = Picture();
  // In the PNG layout, bytes 16 to 19 are the big-endian IHDR width, after the 8-byte signature
  // and the chunk's 4-byte length and 4-byte type. Only the width changes, so the file still reads
  // as a PNG up to that field.
  png[16] = 0x00;
  png[17] = 0x01;
  png[18] = static_cast<char>(0x86);
  png[19] = static_cast<char>(0xA0);  // 100000 wide
  return png;
}

// Converts the carousel folder path to its native form for `std::filesystem` calls.
fs::path Folder() { return platform::machine::ToNativePath(CarouselFolder()); }

using window_test::Logged;

// A window on its installing card, as the install button leaves it.
std::shared_ptr<InstallWindow> InstallingWindow() {
  auto w = InstallWindow::Create([] { return FeedbackGroupInfo{}; });
  ui::CreateParams params;
  params.title = w->display_name();
  EXPECT_TRUE(w->ui::Window::Create(params)) << w->error();
  w->ShowStartUI();
  w->ShowWindow(true);
  // The downloads are waited for before switching to the installing card. That way the card's
  // pictures are chosen after every download has finished or failed.
  WaitCarouselDownload();
  w->SwitchCard(w->current_card(), kCardInstalling, false);
  ui::RunUntilIdle();
  return w;
}

std::wstring Shown(InstallWindow& w) { return w.FindControl("display_card")->bk_image(); }

void NextByTimer(InstallWindow& w) {
  // Sends the carousel timer's notify straight to the installing card. This steps the carousel
  // without waiting for a real timer.
  w.SendNotify(w.FindControl("installing_card"), ui::kNotifyTimer, InstallWindow::kCarouselTimerId);
}

struct CarouselCase {
  const char* name;
  // A "missing" picture is never added to the server, but its URL is still listed, so that
  // download fails.
  std::vector<std::string> served;  // per picture: "picture", "missing", "text" or "huge"
  bool downloaded_shown;            // the downloads show (else the built-in set)
  const char* logged = nullptr;
};

void PrintTo(const CarouselCase& c, std::ostream* os) { *os << c.name; }

class CarouselPictures : public ::testing::TestWithParam<CarouselCase> {};

TEST_P(CarouselPictures, ShowTheDownloadsOnlyWhenAllArrived) {
  const CarouselCase& c = GetParam();
  devbackend::RangeServer server;
  // A zero from `Start` fails the test before any URL is built.
  ASSERT_NE(server.Start(), 0);
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < c.served.size(); ++i) {
    const std::string path = "/pics/" + std::to_string(i) + ".png";
    if (c.served[i] == "picture") server.AddData(path, Picture());
    if (c.served[i] == "text") server.AddData(path, "<html>not a picture</html>");
    if (c.served[i] == "huge") server.AddData(path, HugePicture());
    urls.push_back(server.Url(path));
  }
  // The URLs are registered before the window exists, so the window's start downloads them.
  GlobalConfig::GetInstance().session().AddCarouselImages(urls);
  auto w = InstallingWindow();

  const auto images = GlobalConfig::GetInstance().session().GetCarouselImages();
  // There is one entry per listed URL, five in the case that lists more than four.
  ASSERT_EQ(images.size(), c.served.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(i);
    const bool good = c.served[i] == "picture";
    // Only a served "picture" counts as downloaded and is written as `carousel_<i>.png`. Missing,
    // text or huge pieces leave no file.
    EXPECT_EQ(images[i].downloaded, good);
    EXPECT_EQ(fs::exists(Folder() / ("carousel_" + std::to_string(i) + ".png")), good);
    if (good) {
      EXPECT_EQ(test_support::ReadFile(Folder() / ("carousel_" + std::to_string(i) + ".png")), Picture());
    }
  }
  if (c.logged) {
    EXPECT_TRUE(Logged(c.logged));
  }

  // Picture 0 on the card, then the timer's turns: 1, 2, 3 and back to 0.
  auto expected = [&](int index) {
    // With downloads shown, each turn shows the downloaded file's local path. Otherwise it shows
    // the built-in `img/carousel_<i>.png` of the same index.
    return c.downloaded_shown ? images[static_cast<std::size_t>(index)].local_path
                              : L"img/carousel_" + std::to_wstring(index) + L".png";
  };
  EXPECT_EQ(Shown(*w), expected(0));
  // The turns go 1, 2, 3 and then back to 0. So even with five downloads only four pictures take
  // turns, and picture 4 never shows.
  for (int turn : {1, 2, 3, 0}) {
    NextByTimer(*w);
    EXPECT_EQ(w->carousel_index(), turn);
    EXPECT_EQ(Shown(*w), expected(turn));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CarouselPictures,
    ::testing::Values(
        CarouselCase{"all_four_arrive", {"picture", "picture", "picture", "picture"}, true},
        CarouselCase{"more_than_four_listed", {"picture", "picture", "picture", "picture", "picture"}, true},
        CarouselCase{"one_fails", {"picture", "missing", "picture", "picture"}, false},
        CarouselCase{"one_is_not_a_picture", {"picture", "picture", "text", "picture"}, false,
                     "carousel picture 2 refused: not a picture"},
        CarouselCase{"one_claims_a_huge_size", {"huge", "picture", "picture", "picture"}, false,
                     "carousel picture 0 refused: a PNG of 100000x"}),
    [](const auto& info) { return std::string(info.param.name); });

// Three rounds each place something at the folder's path: a file, a directory symlink to another
// folder, or an old folder holding a stale picture. After each round the download must leave a
// real directory with the fresh picture. The link's target and its file must stay untouched.
TEST(CarouselFolderTest, WhatStandsAtTheFolderIsReplacedWithoutFollowingALink) {
  devbackend::RangeServer server;
  ASSERT_NE(server.Start(), 0);
  server.AddData("/0.png", Picture());
  GlobalConfig::GetInstance().session().AddCarouselImages({server.Url("/0.png")});
  test_support::TempDir elsewhere;
  test_support::WriteFile(elsewhere.path() / "keep.txt", "kept");
  struct Case {
    const char* name;
    std::function<void()> place;
  } cases[] = {
      {"a file", [] { test_support::WriteFile(Folder(), "a file"); }},
      {"a link to another folder", [&] { fs::create_directory_symlink(elsewhere.path(), Folder()); }},
      {"an old folder", [] { test_support::WriteFile(Folder() / "carousel_7.png", "old"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The `error_code` overload keeps a missing folder on the first round from throwing.
    fs::remove_all(Folder(), ec);
    // The parent is recreated so each `place` can write the folder or link itself.
    fs::create_directories(Folder().parent_path());
    c.place();
    DownloadCarouselImages();
    // `symlink_status` does not follow a link, so a symlink left at the path fails this check.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(Folder())));
    EXPECT_EQ(test_support::ReadFile(Folder() / "carousel_0.png"), Picture());
    EXPECT_FALSE(fs::exists(Folder() / "carousel_7.png"));
    EXPECT_EQ(test_support::ReadFile(elsewhere.path() / "keep.txt"), "kept");
    EXPECT_FALSE(fs::exists(elsewhere.path() / "carousel_0.png"));
  }
}

TEST(CarouselFolderTest, AppIdThatWouldLeaveTheResourcesFolderIsRefused) {
  devbackend::RangeServer server;
  ASSERT_NE(server.Start(), 0);
  server.AddData("/0.png", Picture());
  GlobalConfig::GetInstance().session().AddCarouselImages({server.Url("/0.png")});
  InstallConfig& ic = GlobalConfig::GetInstance().MutableOptionsForTesting().install_config;
  // Ids with a path separator, or the dot names, are refused. The folder path is empty, nothing is
  // marked downloaded, and the server log shows that no request reached it.
  for (const char* app_id : {"../../escape", "a/b", "a\\b", "..", "."}) {
    SCOPED_TRACE(app_id);
    ic.app_id = app_id;
    EXPECT_TRUE(CarouselFolder().empty());
    DownloadCarouselImages();
    EXPECT_FALSE(GlobalConfig::GetInstance().session().GetCarouselImages()[0].downloaded);
    EXPECT_TRUE(server.Log().empty());
  }
  EXPECT_TRUE(Logged("carousel pictures not downloaded: the app id is not a folder name"));
  ic.app_id = "com.example.app";
  ic.channel_id = 2001;
  // The last path component after the final backslash is `<channel>_<app id>`, e.g. channel 2001
  // and `com.example.app` give `2001_com.example.app`. With no app id it is `Playnook`.
  EXPECT_EQ(fs::path(CarouselFolder().substr(CarouselFolder().find_last_of(L'\\') + 1)), "2001_com.example.app");
  ic.app_id.reset();
  EXPECT_EQ(fs::path(CarouselFolder().substr(CarouselFolder().find_last_of(L'\\') + 1)), "Playnook");
}

// The window starts the download and goes on: a slow server never holds the UI thread.
TEST(CarouselDownloadThread, SlowServerNeverHoldsTheWindow) {
  devbackend::RangeServer server;
  ASSERT_NE(server.Start(), 0);
  devbackend::Faults slow;
  // The server stalls for 2 s after sending 10 bytes.
  slow.stall_after_bytes = 10;
  slow.stall_ms = 2000;
  server.AddData("/0.png", Picture(), slow);
  GlobalConfig::GetInstance().session().AddCarouselImages({server.Url("/0.png")});
  const auto start = std::chrono::steady_clock::now();
  auto w = InstallWindow::Create([] { return FeedbackGroupInfo{}; });
  ui::CreateParams params;
  EXPECT_TRUE(w->ui::Window::Create(params));
  w->ShowStartUI();
  ui::RunUntilIdle();
  // Creating and showing the window must take under 1.5 s, less than the 2 s stall, so the
  // download cannot be running on the UI thread.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_FALSE(GlobalConfig::GetInstance().session().GetCarouselImages()[0].downloaded);
  // Only after waiting for the download does the single picture count as downloaded.
  WaitCarouselDownload();
  EXPECT_TRUE(GlobalConfig::GetInstance().session().GetCarouselImages()[0].downloaded);
}

}  // namespace
