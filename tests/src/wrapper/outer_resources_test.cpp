// The outer resources of an installer started for an app (main-button images, app logo, window
// icon) and their order of precedence, and the start card that starts the install by itself
// (offscreen driver, the same program as the window's other tests).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/resources/resources.h"
#include "platform/text/text.h"
#include "platform/ui_kit/kit.h"
#include "src/common/base/app_logger.h"
#include "src/global_config.h"
#include "src/wrapper/install_window.h"
#include "tests/platform/ui_kit/test_skin.h"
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

// An icon file of one colour: one 32-bit image, its pixels bottom-up in BGRA, then the
// (empty) transparency mask.
std::string MakeIco(int width, int height, std::uint32_t argb) {
  std::string ico;
  auto put16 = [&](unsigned v) { ico += {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)}; };
  auto put32 = [&](std::uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  const unsigned mask_row = (static_cast<unsigned>(width) + 31) / 32 * 4;
  const unsigned image = 40 + static_cast<unsigned>(width * height) * 4 + mask_row * static_cast<unsigned>(height);
  put16(0), put16(1), put16(1);                                       // header: an icon, one image
  ico += {static_cast<char>(width), static_cast<char>(height), 0, 0};  // size, no palette
  put16(1), put16(32), put32(image), put32(22);                       // planes, bits, bytes, offset
  put32(40), put32(static_cast<std::uint32_t>(width)), put32(static_cast<std::uint32_t>(height * 2));
  put16(1), put16(32), put32(0), put32(0), put32(0), put32(0), put32(0), put32(0);
  for (int i = 0; i < width * height; ++i) put32(argb);  // BGRA in memory order
  ico.append(mask_row * static_cast<unsigned>(height), '\0');
  return ico;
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

// The app's logo and the window's icon come from the outer folder when their files are there
// (an icon that is no image keeps the window's own); else the window keeps what it shows without
// outer resources.
// What the window shows once Exec made it: the program's icon first, then the start card's.
struct Shown {
  ui::Window::Icon icon;
  std::wstring logo;
};
Shown ExecAndLook() {
  window_test::Dialogs dialogs;
  auto w = InstallWindow::Create([] { return FeedbackGroupInfo{}; });
  Shown shown;
  // Runs after what Exec posts before its loop.
  ui::PostTask([&] {
    ui::PostTask([&] {
      shown.icon = w->icon();
      shown.logo = w->FindControl("app_label")->bk_image();
      w->Stop();
    });
  });
  w->Exec();
  ui::RunUntilIdle();
  return shown;
}

TEST(OuterResources, OuterLogoAndIconAreUsedWhenPresent) {
  constexpr std::uint32_t kOwnColour = 0xFFC04020, kOuterColour = 0xFF2080C0;
  // The program's own icon, of a size and colour of its own.
  platform::resources::ScopedResourceOverride own_icon("ICON", "101", MakeIco(2, 2, kOwnColour));
  struct Case {
    const char* name;
    const char* app_id;
    bool logo_file;
    std::string icon_file;  // empty: none
    bool outer_logo, outer_icon;
  } cases[] = {
      {"both present", "com.example.withlogo", true, MakeIco(3, 2, kOuterColour), true, true},
      {"both missing", "com.example.nologo", false, "", false, false},
      {"the icon is no image", "com.example.badicon", true, "not an icon", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options().use_outer_resource = false;
    Config().app_id = c.app_id;
    const std::wstring own_logo = ExecAndLook().logo;
    const std::wstring logo = GetInstallerResPath(c.app_id, "img/app_logo.png");
    EXPECT_NE(own_logo, logo);
    if (c.logo_file) test_support::WriteFile(OuterFile(c.app_id, "img/app_logo.png"), ui_test::MakePng(8, 8, 0xFF40A060));
    if (!c.icon_file.empty()) test_support::WriteFile(OuterFile(c.app_id, "app.ico"), c.icon_file);
    Options().use_outer_resource = true;
    const Shown shown = ExecAndLook();
    EXPECT_EQ(shown.logo, c.outer_logo ? logo : own_logo);
    const int width = c.outer_icon ? 3 : 2, height = 2;
    EXPECT_EQ(shown.icon.width, width);
    EXPECT_EQ(shown.icon.height, height);
    EXPECT_EQ(shown.icon.argb, std::vector<std::uint32_t>(width * height, c.outer_icon ? kOuterColour : kOwnColour));
  }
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
