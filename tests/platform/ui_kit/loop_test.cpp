// The message loop: timers on a fake clock, modal loops and their codes, the close hook,
// posting from other threads, and posts to windows that are gone.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "tests/platform/ui_kit/kit_test_util.h"

namespace ui_test {
namespace {

using namespace std::chrono_literals;

class FakeClock : public testing::Test {
 protected:
  void SetUp() override {
    LoadTestSkin();
    ui::UseFakeClock(true);
  }
  void TearDown() override { ui::UseFakeClock(false); }
};

TEST_F(FakeClock, TimersFireOncePerPeriodWithSenderAndId) {
  TestWindow w;
  ASSERT_TRUE(w.Open());
  auto* a = w.FindControl("a");
  auto* c = w.FindControl("c");
  ASSERT_TRUE(w.SetTimer(a, 1, 100));
  ASSERT_TRUE(w.SetTimer(c, 2, 250));
  ui::AdvanceClock(99ms);
  EXPECT_TRUE(w.events.empty());
  ui::AdvanceClock(451ms);  // t = 550
  EXPECT_EQ(w.events, (std::vector<std::string>{"timer:a:1", "timer:a:1", "timer:c:2", "timer:a:1", "timer:a:1",
                                                "timer:c:2", "timer:a:1"}));
  w.events.clear();
  EXPECT_TRUE(w.KillTimer(a, 1));
  EXPECT_FALSE(w.KillTimer(a, 1));
  ui::AdvanceClock(200ms);  // t = 750: only c at 750
  EXPECT_EQ(w.events, (std::vector<std::string>{"timer:c:2"}));
  // Setting a running timer again restarts it with the new period.
  w.events.clear();
  ASSERT_TRUE(w.SetTimer(c, 2, 1000));
  ui::AdvanceClock(999ms);
  EXPECT_TRUE(w.events.empty());
  ui::AdvanceClock(1ms);
  EXPECT_EQ(w.events.size(), 1u);
}

TEST_F(FakeClock, ZeroPeriodIsRaisedAndClosedWindowsLoseTheirTimers) {
  TestWindow w;
  ASSERT_TRUE(w.Open());
  ASSERT_TRUE(w.SetTimer(w.FindControl("a"), 7, 0));
  ui::AdvanceClock(35ms);
  EXPECT_EQ(w.events.size(), 3u);  // every 10 ms
  w.Close(1);
  ui::RunUntilIdle();
  ASSERT_TRUE(w.IsClosed());
  w.events.clear();
  ui::AdvanceClock(100ms);
  EXPECT_TRUE(w.events.empty());
  EXPECT_FALSE(w.SetTimer(w.FindControl("a"), 7, 10));
  // A control of another window is refused.
  TestWindow other;
  ASSERT_TRUE(other.Open());
  EXPECT_FALSE(other.SetTimer(w.FindControl("a"), 1, 10));
}

TEST(Modal, ReturnsTheCloseCodeAndTheHookMayRefuse) {
  LoadTestSkin();
  TestWindow w("dialog.xml");
  ASSERT_TRUE(w.Open());
  EXPECT_FALSE(w.has_round_corners());  // the offscreen driver cannot shape windows
  w.refuse_close = 1;
  w.on_notify = [&](ui::Notification& n) {
    if (n.type == ui::kNotifyClick) w.Close(n.sender_name == "ok" ? 1 : 2);
  };
  // The first close is refused; the window stays until the second.
  ui::PostTask([&] { w.Click("cancel"); });
  ui::PostTask([&] { w.Click("ok"); });
  EXPECT_EQ(w.ShowModal(), 1);
  EXPECT_EQ(w.close_requests, (std::vector<int>{2, 1}));
  EXPECT_TRUE(w.IsClosed());
  EXPECT_EQ(w.ShowModal(), 1);  // closed: returns at once
  EXPECT_FALSE(w.Close(3));
}

TEST(Modal, NestedLoopsKeepDeliveringPostsAndTimersToEveryWindow) {
  LoadTestSkin();
  ui::UseFakeClock(true);
  TestWindow main;
  ASSERT_TRUE(main.Open());
  ASSERT_TRUE(main.SetTimer(main.FindControl("a"), 1, 100));
  int dialog_code = -1;
  bool main_click_blocked = false;
  main.on_message = [&](unsigned msg) {
    if (msg != ui::kWmUser + 1) return;
    // A dialog over the main window, opened from a handler, as the front ends do.
    TestWindow dialog("dialog.xml", "ui_kit_test_dialog");
    ASSERT_TRUE(dialog.Open(main.handle()));
    dialog.on_notify = [&](ui::Notification& n) {
      if (n.type == ui::kNotifyClick) dialog.Close(n.sender_name == "ok" ? 1 : 2);
    };
    ui::PostMessage(main.handle(), ui::kWmUser + 2, ui::Payload::Make(Tracked(5)));
    ui::PostTask([&] { ui::AdvanceClock(250ms); });
    ui::PostTask([&] {
      main_click_blocked = !main.Click("a");
      dialog.Click("cancel");
    });
    dialog_code = dialog.ShowModal();
    main.Close(9);
  };
  ASSERT_TRUE(ui::PostMessage(main.handle(), ui::kWmUser + 1));
  EXPECT_EQ(main.ShowModal(), 9);
  ui::UseFakeClock(false);
  EXPECT_EQ(dialog_code, 2);
  EXPECT_TRUE(main_click_blocked);
  // While the dialog ran, the main window got its post and its timer twice.
  EXPECT_EQ(main.messages, (std::vector<std::pair<unsigned, int>>{{ui::kWmUser + 1, -1}, {ui::kWmUser + 2, 5}}));
  EXPECT_EQ(main.events, (std::vector<std::string>{"timer:a:1", "timer:a:1"}));
  EXPECT_EQ(Tracked::live, 0);
}

TEST(Post, FromOtherThreadsInOrderWithPayloads) {
  LoadTestSkin();
  TestWindow w;
  ASSERT_TRUE(w.Open());
  constexpr int kThreads = 4, kEach = 200;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (!ui::PostMessage(w.handle(), ui::kWmUser + 16 + t, ui::Payload::Make(Tracked(i)))) ++failed;
    });
  ui::RunLoopUntil([&] { return w.messages.size() == kThreads * kEach; });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed, 0);
  // Each thread's messages arrive in the order it posted them.
  std::vector<int> next(kThreads, 0);
  for (auto& [msg, value] : w.messages) {
    int t = static_cast<int>(msg - ui::kWmUser - 16);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(value, next[t]++);
  }
  EXPECT_EQ(Tracked::live, 0);
}

TEST(Post, ToAClosedWindowFailsAndFreesThePayload) {
  LoadTestSkin();
  auto w = std::make_unique<TestWindow>();
  ASSERT_TRUE(w->Open());
  const ui::WindowHandle handle = w->handle();
  int handled = 0;
  w->on_message = [&](unsigned) { ++handled; };
  // Messages still queued when the window goes are freed with it, never delivered.
  ui::PostTask([&] { w.reset(); });
  ASSERT_TRUE(ui::PostMessage(handle, ui::kWmUser + 16, ui::Payload::Make(Tracked(1))));
  ASSERT_TRUE(ui::PostMessage(handle, ui::kWmUser + 16, ui::Payload::Make(Tracked(2))));
  EXPECT_EQ(Tracked::live, 2);
  ui::RunUntilIdle();
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(Tracked::live, 0);
  // Posting now fails at once, from any thread, and the payload is freed.
  std::thread([&] {
    EXPECT_FALSE(ui::PostMessage(handle, ui::kWmUser + 16, ui::Payload::Make(Tracked(3))));
    EXPECT_EQ(ui::LastError(), ESRCH);
  }).join();
  EXPECT_EQ(Tracked::live, 0);

  // The same after a close: the close hook runs, the window is gone for posts.
  TestWindow closed;
  ASSERT_TRUE(closed.Open());
  ASSERT_TRUE(closed.Close(1));
  ui::RunUntilIdle();
  EXPECT_TRUE(closed.IsClosed());
  EXPECT_EQ(closed.close_requests, std::vector<int>{1});
  EXPECT_FALSE(ui::PostMessage(closed.handle(), ui::kWmUser + 16, ui::Payload::Make(Tracked(4))));
  EXPECT_FALSE(ui::PostMessage(0, ui::kWmUser + 16));
  EXPECT_EQ(Tracked::live, 0);
}

TEST(Post, HideAndCloseFromAnotherThreadEndTheModalLoop) {
  LoadTestSkin();
  TestWindow w;
  ASSERT_TRUE(w.Open());
  bool hidden_before_close = false;
  w.refuse_close = 1;
  w.on_notify = [](ui::Notification&) {};
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    w.ShowWindow(false);  // as a stop from a messaging thread does
    ui::PostTask([&] { hidden_before_close = !w.IsWindowVisible(); });
    EXPECT_TRUE(w.Close(14));  // refused by the hook
    EXPECT_TRUE(w.Close(15));
  });
  EXPECT_EQ(w.ShowModal(), 15);
  stopper.join();
  EXPECT_TRUE(hidden_before_close);
  EXPECT_EQ(w.close_requests, (std::vector<int>{14, 15}));
}

}  // namespace
}  // namespace ui_test
