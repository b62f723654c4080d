// The installer window's completion of an app install: the hand-over to the store, directly or
// after the store's device check, the device-check results (codes 9 to 12), and the watcher that
// waits for the store's process to end before the completion card closes the window.
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/text/text.h"
#include "platform/ui_kit/kit.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/registry_mark.h"
#include "src/common/base/string_conv.h"
#include "src/common/base/task_runner.h"
#include "src/events/installer_events.h"
#include "src/global_config.h"
#include "src/tool/auto_continue_install.h"
#include "src/tool/installer_state.h"
#include "src/tool/launch_market.h"
#include "src/wrapper/install_window.h"

namespace {

// Used both as the session exit code and as the reported error code when the store cannot be
// launched.
inline constexpr int kHandOffFailed = 105;
// The watcher pauses once before its loop and then at least once inside it. The first check
// therefore comes after about 10 s, and later checks come every 5 s. A store that exits at 12 s is
// seen at about 15 s.
inline constexpr std::chrono::nanoseconds kStoreWatchPause = std::chrono::seconds(5);

// The watcher's pause (replaced by tests). Never destroyed: a watch may still pause while the
// process ends.
struct WatchSleepSlot {
  // Guards the replaceable sleep function against a swap made by a test while a watcher reads it.
  std::mutex mutex;
  std::function<void(std::chrono::nanoseconds)> sleep;
};
WatchSleepSlot& WatchSleepState() {
  static auto* const slot = new WatchSleepSlot;
  return *slot;
}

// The function is copied under the lock and called outside it, so a long pause never holds the
// lock. An empty function falls back to a real sleep.
void WatchSleep(std::chrono::nanoseconds pause) {
  std::function<void(std::chrono::nanoseconds)> sleep;
  {
    std::lock_guard<std::mutex> lock(WatchSleepState().mutex);
    sleep = WatchSleepState().sleep;
  }
  if (sleep) sleep(pause);
  else std::this_thread::sleep_for(pause);
}

// The store watcher's runner.
base::TaskRunner& StoreWatchRunner() {
  // Never destroyed, so a watch that is still pausing at exit keeps a live runner.
  static base::TaskRunner* const runner = new base::TaskRunner("store watch", 1, 2);
  return *runner;
}

// isSdk, silent and source are fixed. report_info carries the environment check options as JSON,
// URL-encoded so that it stays one parameter.
std::string DeviceCheckUrl() {
  // The app id comes from the install source: encoded, it cannot add parameters of its own.
  return fmt::format("Playnook://client/openDeviceCheck?isSdk={}&source={}&pkgname={}&silent={}&report_info={}", 0,
                     "installer", base::UrlEncode(GlobalConfig::GetInstance().AppId()), 1,
                     base::UrlEncode(nlohmann::json(GetEnvCheckOptions()).dump()));
}

}  // namespace

// Passing an empty function restores the real sleep.
void InstallWindow::SetStoreWatchSleepForTesting(std::function<void(std::chrono::nanoseconds)> sleep) {
  std::lock_guard<std::mutex> lock(WatchSleepState().mutex);
  WatchSleepState().sleep = std::move(sleep);
}

bool InstallWindow::environment_check_running() const {
  // The lock is needed because StartDeviceCheck and HandleCheckEnvironmentResult swap env_check_
  // from other calls.
  std::lock_guard<std::mutex> lock(env_check_mutex_);
  return env_check_ && env_check_->running();
}

void InstallWindow::Stop() {
  std::shared_ptr<EnvironmentCheck> check;
  {
    std::lock_guard<std::mutex> lock(env_check_mutex_);
    check = env_check_;
  }
  // The check is stopped and joined outside the lock, so environment_check_running is not blocked
  // during the join.
  if (check) check->StopAndJoin();
  InstallUI::Stop();
}

void InstallWindow::InstallComplete() {
  GlobalConfig& config = GlobalConfig::GetInstance();
  const InstallerOptions& options = config.options();
  // For install UI 1, reports the end of the install and sets the registry mark before shortcuts
  // are made.
  if (options.install_ui == 1) {
    SendInstallerState("end_install", options.sdk_product);
    RegistryMark(L"zudavo.sdk.mark").Set();
  }
  CreateShortcuts();
  // A non-app install, or one without the progress flag, hands off at once with no device check
  // and no store watch.
  if (!config.IsAppInstall() || !options.HasFlag(kFlagShowProgress)) {
    HandOffAndStop();
    return;
  }
  const bool supported = IsInstalledMainVersionSupported();
  const bool request_env_test = options.HasFlag(kFlagRequestEnvTest);
  // The device check runs only when the installed store version supports it and the options ask
  // for it. Its result then arrives later as an install control message.
  if (supported && request_env_test) {
    StartDeviceCheck();
    return;
  }
  APP_LOG("not do env check. is_support:{} config:{}", supported, request_env_test);
  if (LaunchMarketByConfig(request_env_test)) {
    WatchStoreProcessExit();
    return;
  }
  APP_LOG("LaunchMarketInstallAppOrLaunchApp fail!!");
  // A failed launch ends with exit code 105, an error report and an error control notice in place
  // of the watch.
  config.session().exit_code = kHandOffFailed;
  ErrorDetail detail;
  detail.error_code = kHandOffFailed;
  ReportError(detail);
  NotifyInstallCtrl({kCtrlError});
}

void InstallWindow::StartDeviceCheck() {
  APP_LOG("check env require");
  // The auto-continue task is saved before the check starts, and the first handled result removes
  // it.
  SaveAutoContinueInstall();
  const bool store_running = IsStoreProcessRunning();
  auto check = std::make_shared<EnvironmentCheck>();
  // The thread reaches the window only through its handle: a post to a closed window is dropped.
  const ui::WindowHandle handle = window_handle();
  // The check's thread posts each result code to the window handle as an install control message.
  check->Start(store_running, [handle](int32_t code) {
    ui::PostMessage(handle, kMsgInstallCtrl, ui::Payload::Make(InstallCtrlInfo{code}));
  });
  std::shared_ptr<EnvironmentCheck> previous;
  {
    std::lock_guard<std::mutex> lock(env_check_mutex_);
    // The new check is installed under the lock. Any previous one is stopped and joined only after
    // the lock is released.
    previous = std::exchange(env_check_, check);
  }
  if (previous) previous->StopAndJoin();
  LaunchMarketEx(DeviceCheckUrl(), true);
}

// Returns true when a result is to be dropped, either because the options never asked for a check
// or because one result was already handled. Only the first result acts.
bool InstallWindow::HandleCheckEnvironmentResult(int code) {
  const InstallerOptions& options = GlobalConfig::GetInstance().options();
  const bool required = options.HasFlag(kFlagRequestEnvTest);
  APP_LOG("[check env] result {} is_already_handled {} is_required_check_env {}", code, env_result_handled_, required);
  if (!required || env_result_handled_) {
    APP_LOG("discard check environment result");
    return true;
  }
  env_result_handled_ = true;
  std::shared_ptr<EnvironmentCheck> check;
  {
    std::lock_guard<std::mutex> lock(env_check_mutex_);
    check = std::move(env_check_);
  }
  if (check) {
    // Removes the auto-continue task, stops and joins the thread.
    check->HandleFirstResult(code);
  } else {
    // With no check object left, the auto-continue task is removed here directly.
    RemoveContinueInstallTask(options.install_source_copy, options.continue_count, 0);
  }
  return false;
}

void InstallWindow::OnCheckEnvironmentPassed() {
  if (HandleCheckEnvironmentResult(kCtrlEnvCheckPassed)) return;
  set_app_hand_off(true);
  // The launch waits in AfterAppDetail. By the time it runs, the window may be stopping, so it
  // checks first.
  AfterAppDetail([this] {
    if (stopping()) return;
    LaunchMarketByConfig(false);
    WatchStoreProcessExit();
  });
}

void InstallWindow::OnCheckEnvironmentCancelled() {
  if (HandleCheckEnvironmentResult(kCtrlEnvCheckCancelled)) return;
  GlobalConfig& config = GlobalConfig::GetInstance();
  // An installed store gets a cancellation message. A first install with the cancel-on-quit flag
  // is uninstalled instead. Stop runs either way.
  if (config.IsStoreInstalled()) {
    ShowMessageBox(CardRequest(message_box_cards::CheckEnvCancel(), window_handle(), current_card(), feedback_group()));
  } else if (config.options().HasFlag(kFlagCancelInstallOnQuit)) {
    StopAndUninstall();
  }
  Stop();
}

void InstallWindow::OnCheckEnvironmentFailed(const InstallCtrlInfo& info) {
  if (HandleCheckEnvironmentResult(info.code)) return;
  APP_LOG("OnCheckEnviromentFailed: code:{}", info.code);
  MessageBoxRequest r =
      CardRequest(message_box_cards::CheckEnvFailed(L""), window_handle(), current_card(), feedback_group());
  // When a message is present, it replaces the card's empty title even if the message itself is
  // empty.
  if (info.message) r.title = platform::text::Utf8ToWide(*info.message);  // even an empty one
  ShowMessageBox(r);
  GlobalConfig& config = GlobalConfig::GetInstance();
  // Only a first install with the cancel-on-quit flag is uninstalled after the failure.
  if (!config.IsStoreInstalled() && config.options().HasFlag(kFlagCancelInstallOnQuit)) {
    APP_LOG("this time is new install. check env user canceled. do uninstall");
    StopAndUninstall();
  }
  Stop();
}

void InstallWindow::WatchStoreProcessExit() {
  const ui::WindowHandle handle = window_handle();
  // The job keeps only the window handle. When it posts back, it looks the window up again, and a
  // window that is gone or stopping gets no card switch.
  const bool posted = StoreWatchRunner().Post([handle] {
    WatchSleep(kStoreWatchPause);
    do {
      WatchSleep(kStoreWatchPause);
    } while (IsStoreProcessRunning());
    ui::PostTask([handle] {
      auto* window = dynamic_cast<InstallWindow*>(ui::WindowFromHandle(handle));
      if (window && !window->stopping()) window->SwitchCard(window->current_card(), kCardComplete, false);
    });
  });
  if (!posted) APP_LOG("[ERROR] store watch not started");
}
