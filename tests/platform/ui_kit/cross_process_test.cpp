// Windows across processes: a second process finds a window by class, posts to it and raises
// it; a process of another user is refused.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/process/process.h"
#include "platform/ui_kit/window_finder.h"
#include "tests/platform/ui_kit/kit_test_util.h"
#include "tests/support/child_process.h"

namespace ui_test {
namespace {

using namespace std::chrono_literals;

// Runs this test binary as the other process; its exit code.
std::optional<platform::process::Process> StartChild(const std::vector<std::wstring>& args) {
  std::vector<std::wstring> argv{L"--child"};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::process::StartResult r =
      test_support::StartChild(platform::process::CurrentExeNativePath().wstring(), argv);
  EXPECT_EQ(r.error, 0u);
  return std::move(r.process);
}

// Runs the loop until the child ends; its exit code.
std::uint32_t RunUntilChildEnds(platform::process::Process& child) {
  std::uint32_t code = platform::process::kStillActive;
  ui::RunLoopUntil([&] {
    code = child.Wait(std::chrono::milliseconds(0));
    if (code == platform::process::kStillActive) {
      ui::PostTask([] {});  // wake the loop again soon
      std::this_thread::sleep_for(5ms);
      return false;
    }
    return true;
  });
  ui::RunUntilIdle();
  return code;
}

TEST(CrossProcess, FindByClassAndPostFromAnotherProcess) {
  LoadTestSkin();
  TestWindow w("test.xml", "cobblet_install_xproc");
  ASSERT_TRUE(w.Open());
  EXPECT_EQ(ui::FindWindowByClass("cobblet_install_xproc"), w.handle());
  EXPECT_FALSE(ui::FindWindowByClass("no_such_class").has_value());

  auto child = StartChild({L"post-by-class", L"cobblet_install_xproc", L"1044"});
  ASSERT_TRUE(child);
  EXPECT_EQ(RunUntilChildEnds(*child), 0u);
  EXPECT_EQ(w.messages, (std::vector<std::pair<unsigned, int>>{{ui::kWmUser + 20, -1}}));

  // Raise it from outside: shown and brought to the front.
  w.ShowWindow(false);
  auto raiser = StartChild({L"activate-by-class", L"cobblet_install_xproc"});
  ASSERT_TRUE(raiser);
  EXPECT_EQ(RunUntilChildEnds(*raiser), 0u);
  EXPECT_TRUE(w.IsWindowVisible());
  EXPECT_EQ(w.raise_count(), 1);

  // Once closed, the class is gone for other processes too.
  w.Close(1);
  ui::RunUntilIdle();
  auto finder = StartChild({L"find", L"cobblet_install_xproc"});
  ASSERT_TRUE(finder);
  EXPECT_EQ(RunUntilChildEnds(*finder), 10u);
}

TEST(CrossProcess, CloseMessageFromAnotherProcessClosesAsTheDesktopWould) {
  LoadTestSkin();
  TestWindow w("test.xml", "cobblet_install_xclose");
  ASSERT_TRUE(w.Open());
  EXPECT_EQ(ui::WindowFromHandle(w.handle()), &w);
  w.refuse_close = 1;  // the hook is asked each time and may keep the window
  for (int round = 0; round < 2; ++round) {
    auto child = StartChild({L"post-by-class", L"cobblet_install_xclose", std::to_wstring(ui::kWmClose)});
    ASSERT_TRUE(child);
    EXPECT_EQ(RunUntilChildEnds(*child), 0u);
  }
  EXPECT_EQ(w.close_requests, (std::vector<int>{ui::kCloseCodeSystem, ui::kCloseCodeSystem}));
  EXPECT_TRUE(w.messages.empty());
  EXPECT_TRUE(w.IsClosed());
  EXPECT_EQ(w.close_code(), ui::kCloseCodeSystem);
  EXPECT_EQ(ui::WindowFromHandle(w.handle()), nullptr);
}

TEST(CrossProcess, PayloadsStayInTheirProcess) {
  // A handle of another process takes no payload: the post fails and frees it.
  const ui::WindowHandle foreign = (static_cast<ui::WindowHandle>(getppid()) << 32) | 1;
  EXPECT_FALSE(ui::PostMessage(foreign, ui::kWmUser + 20, ui::Payload::Make(Tracked(1))));
  EXPECT_EQ(ui::LastError(), EINVAL);
  EXPECT_EQ(Tracked::live, 0);
  // A process without kit windows answers nobody.
  EXPECT_FALSE(ui::PostMessage(foreign, ui::kWmUser + 20));
  EXPECT_EQ(ui::LastError(), ESRCH);
}

// Another process drives a window only where the window's process allows it
// (PLAYNOOK_UI_AUTOMATION=1, a test seam the windowed end-to-end tests use); not here.
TEST(CrossProcess, AutomationIsRefusedUnlessTheWindowsProcessAllowsIt) {
  ASSERT_EQ(std::getenv("PLAYNOOK_UI_AUTOMATION"), nullptr);
  LoadTestSkin();
  TestWindow w("test.xml", "cobblet_install_automate");
  ASSERT_TRUE(w.Open());
  auto child = StartChild({L"automate", L"cobblet_install_automate", L"click a"});
  ASSERT_TRUE(child);
  EXPECT_EQ(RunUntilChildEnds(*child), 20u);  // no answer
  EXPECT_TRUE(w.events.empty());
  EXPECT_TRUE(w.Click("a"));  // the control was there to be clicked
}

TEST(CrossProcess, AnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  LoadTestSkin();
  TestWindow w("test.xml", "cobblet_install_uid");
  ASSERT_TRUE(w.Open());
  const ui::WindowHandle handle = w.handle();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child touches no lock of the parent: sockets and plain calls only.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    bool posted = ui::PostMessage(handle, ui::kWmUser + 20);
    _exit(posted ? 1 : ui::LastError() == EACCES ? 0 : 100 + ui::LastError());
  }
  int status = 0;
  ui::RunLoopUntil([&] {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == 0) {
      ui::PostTask([] {});
      std::this_thread::sleep_for(5ms);
    }
    return r != 0;
  });
  ui::RunUntilIdle();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(w.messages.empty());
}

}  // namespace
}  // namespace ui_test
