// The cancel-install uninstaller of an abandoned new install, on every path of the window that
// runs it, beside a worker that ends when stopped and beside one that does not: the uninstaller
// never runs while the worker runs.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/global_config.h"
#include "src/wrapper/install_window.h"
#include "tests/src/wrapper/window_test_env.h"
#include "tests/support/scoped_override.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using window_test::FakeWorker;

struct UninstallPath {
  const char* name;
  std::uint32_t flags;  // besides the uninstall bit
  std::function<void(InstallWindow&)> trigger;
};

void PrintTo(const UninstallPath& c, std::ostream* os) { *os << c.name; }

// Posts from another thread, as the worker and the messaging threads do, and lets the window
// handle it.
void FromAnotherThread(const std::function<void()>& post) {
  // The thread is joined before `RunUntilIdle`, so the post is already queued when the UI loop
  // drains. In the other order the loop could go idle before the message exists.
  std::thread(post).join();
  ui::RunUntilIdle();
}

// Wraps a control code in `InstallCtrlInfo` and posts it to the window from another thread, as the
// worker would.
void DeliverCode(InstallWindow& w, int32_t code) {
  FromAnotherThread([&] { w.NotifyInstallCtrl(InstallCtrlInfo{code}); });
}

// Each case pairs an uninstall path with whether the fake worker ends when it is stopped (true) or
// stays stuck until `Release`.
class CancelUninstall : public ::testing::TestWithParam<std::tuple<UninstallPath, bool>> {};

TEST_P(CancelUninstall, NeverRunsBesideTheWorker) {
  const auto& [path, worker_ends] = GetParam();
  InstallerOptions& options = GlobalConfig::GetInstance().MutableOptionsForTesting();
  options.flags = kFlagCancelInstallOnQuit | path.flags;
  options.install_config.app_id = "com.game";
  // The stop wait becomes 300 ms through the setter and goes back to `InstallWrapper::kStopWait`
  // when the test ends. This keeps the stuck-worker case well inside the 5 s waits below.
  const test_support::ScopedOverride<std::chrono::milliseconds> stop_wait(InstallWrapper::SetStopWaitForTesting,
                                                                         300ms, InstallWrapper::kStopWait);
  window_test::Dialogs dialogs;
  auto w = window_test::OpenWindow();
  auto worker = std::make_unique<FakeWorker>(std::weak_ptr<IInstallNotify>(w), 1, worker_ends);
  // Kept as a raw pointer because ownership moves into the window. It stays valid while `w` lives.
  FakeWorker* fake = worker.get();
  w->SetWorker(std::move(worker));
  std::vector<std::string> runs;
  // The real uninstaller is replaced by a recorder. The recorder notes whether the worker's main
  // had already ended at the moment it ran. That note is the whole check of "never beside the
  // worker".
  const test_support::ScopedOverride<std::function<void()>> uninstall(
      SetUninstallForTesting, [&] { runs.push_back(fake->main_ended ? "after the worker" : "beside the worker"); });
  w->OnClickInstall();
  // The trigger must land while the install is running, so the test first waits up to 5 s for the
  // worker's main to start.
  ASSERT_TRUE(test_support::WaitFor([&] { return fake->main_ran.load(); }, 5s));

  path.trigger(*w);
  ui::RunUntilIdle();
  // Every path, whether or not the worker ends, must leave the window stopping and must have asked
  // the worker to stop at least once.
  EXPECT_TRUE(w->stopping());
  EXPECT_GE(fake->stops.load(), 1);
  if (worker_ends) {
    EXPECT_EQ(runs, std::vector<std::string>{"after the worker"});
  } else {
    // `runs.front()` is only streamed when the expectation fails, which is exactly when `runs` is
    // non-empty.
    EXPECT_TRUE(runs.empty()) << runs.front();
    EXPECT_TRUE(window_test::Logged("install task still running. uninstall skipped"));
    // The stuck worker ends later; nothing runs the uninstaller then either.
    fake->Release();
    ASSERT_TRUE(test_support::WaitFor([&] { return fake->main_ended.load(); }, 5s));
    ui::RunUntilIdle();
    EXPECT_TRUE(runs.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CancelUninstall,
    ::testing::Combine(
        ::testing::Values(
            UninstallPath{"quit_confirmed", 0,
                          [](InstallWindow& w) {
                            // `ASSERT_TRUE` inside this void lambda returns only from the lambda.
                            // The test still records the failure and goes on.
                            ASSERT_TRUE(w.Click("close_btn"));
                            ui::RunUntilIdle();
                          }},
            UninstallPath{"install_failed", 0, [](InstallWindow& w) { DeliverCode(w, kCtrlError); }},
            UninstallPath{"environment_check_cancelled", kFlagShowProgress | kFlagRequestEnvTest,
                          [](InstallWindow& w) { DeliverCode(w, kCtrlEnvCheckCancelled); }},
            UninstallPath{"environment_check_failed", kFlagShowProgress | kFlagRequestEnvTest,
                          [](InstallWindow& w) { DeliverCode(w, kCtrlEnvCheckFailed); }},
            UninstallPath{"app_download_error", kFlagShowProgress,
                          [](InstallWindow& w) {
                            AppInstallCtrlInfo info;
                            // The package name is the same id the test puts in
                            // `options.install_config.app_id`.
                            info.pkgname = "com.game";
                            info.state = "app_download_error";
                            info.code = 1;
                            // `info` is captured by reference. This is fine because
                            // `FromAnotherThread` joins the thread before the lambda returns.
                            FromAnotherThread([&] { w.NotifyAppInstallCtrl(info); });
                          }}),
        ::testing::Bool()),
    [](const auto& info) {
      // Test names join path and worker behaviour, e.g. `install_failed` with a stuck worker
      // becomes `install_failed_worker_stuck`.
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_worker_ends" : "_worker_stuck");
    });

}  // namespace
