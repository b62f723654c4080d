// The kit on a real X server (Xvfb): windows appear, posts from other threads wake the X event
// wait, timers run on the real clock, modal loops end. Skipped when Xvfb is not installed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/process/process.h"
#include "platform/ui_kit/kit.h"
#include "tests/platform/ui_kit/kit_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scoped_machine.h"

namespace ui_test {

namespace {

using namespace std::chrono_literals;

class X11 : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    machine_ = new test_support::ScopedMachine();
    xvfb_ = new test_support::ScopedXvfb();
    if (xvfb_->display().empty()) return;
    display_ = new test_support::ScopedEnv("DISPLAY", xvfb_->display().c_str());
    driver_ = new test_support::ScopedEnv("SDL_VIDEODRIVER", "x11");
    started_ = ui::Initialize();
  }
  static void TearDownTestSuite() {
    ui::Shutdown();
    delete driver_;
    delete display_;
    delete xvfb_;
    delete machine_;
    started_ = false;
  }
  void SetUp() override {
    if (!started_) GTEST_SKIP() << "no X server: " << ui::InitializeError();
    LoadTestSkin();
  }

  static inline test_support::ScopedMachine* machine_ = nullptr;
  static inline test_support::ScopedXvfb* xvfb_ = nullptr;
  static inline test_support::ScopedEnv* display_ = nullptr;
  static inline test_support::ScopedEnv* driver_ = nullptr;
  static inline bool started_ = false;
};

TEST_F(X11, PostsFromThreadsAndTimersDriveTheModalLoop) {
  TestWindow w("test.xml", "ui_kit_x11");
  ASSERT_TRUE(w.Open());
  ASSERT_TRUE(w.SetTimer(w.FindControl("a"), 3, 20));
  int timer_fires = 0;
  bool last_posted = false;
  // The window closes once both the last post arrived and the timer fired three times, in
  // whichever order a busy machine delivers them.
  w.on_notify = [&](ui::Notification& n) {
    if (n.type == ui::kNotifyTimer && ++timer_fires == 3) {
      w.KillTimer(n.sender, 3);
      if (last_posted) w.Close(4);
    }
  };
  w.on_message = [&](unsigned msg) {
    if (msg != ui::kWmUser + 17) return;
    last_posted = true;
    if (timer_fires >= 3) w.Close(4);
  };
  std::thread poster([&] {
    for (int i = 0; i < 50; ++i) ui::PostMessage(w.handle(), ui::kWmUser + 16, ui::Payload::Make(Tracked(i)));
    std::this_thread::sleep_for(150ms);  // the loop sleeps in the X wait meanwhile
    ui::PostMessage(w.handle(), ui::kWmUser + 17);
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(w.ShowModal(), 4);
  poster.join();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 140ms);
  EXPECT_EQ(w.messages.size(), 51u);
  EXPECT_EQ(timer_fires, 3);
  EXPECT_GT(w.paint_count(), 0);
  EXPECT_EQ(Tracked::live, 0);
}

TEST_F(X11, DialogOverItsOwner) {
  TestWindow owner("test.xml", "ui_kit_x11_owner");
  ASSERT_TRUE(owner.Open());
  owner.ShowWindow(true);
  TestWindow dialog("dialog.xml", "ui_kit_x11_dialog");
  ASSERT_TRUE(dialog.Open(owner.handle()));
  // Its layout asks for round corners: X11 shapes the window, also after a resize.
  EXPECT_TRUE(dialog.has_round_corners());
  EXPECT_FALSE(owner.has_round_corners());
  dialog.ResizeClient(140, 70);
  EXPECT_TRUE(dialog.has_round_corners());
  dialog.on_notify = [&](ui::Notification& n) { dialog.Close(n.sender_name == "ok" ? 1 : 2); };
  ui::PostTask([&] {
    EXPECT_FALSE(owner.Click("a"));
    EXPECT_TRUE(dialog.Click("ok"));
  });
  EXPECT_EQ(dialog.ShowModal(), 1);
  EXPECT_TRUE(owner.Click("a"));
  dialog.BringToFront();
  owner.Minimize();
  EXPECT_TRUE(owner.IsMinimized());
  owner.BringToFront();
  EXPECT_FALSE(owner.IsMinimized());
}

}  // namespace

}  // namespace ui_test
