#include "src/wrapper/install_wrapper.h"

#include <system_error>
#include <utility>

#include "src/common/base/app_logger.h"
#include "src/common/base/registry_mark.h"
#include "src/events/installer_events.h"
#include "src/global_config.h"
#include "src/tool/launch_market.h"
#include "src/tool/shell_integration.h"

namespace {

std::atomic<int64_t> g_stop_wait_ms{3000};

bool IsFinalState(int32_t state) {
  return state == kCtrlComplete || state == kCtrlError || state == kCtrlCancelled;
}

}  // namespace

std::once_flag& InstallTaskStopOnce() {
  static std::once_flag once;
  return once;
}

void InstallWrapper::SetStopWaitForTesting(std::chrono::milliseconds wait) { g_stop_wait_ms = wait.count(); }

InstallWrapper::~InstallWrapper() {
  // The stop sequence joined or detached the task thread; one that was never started is none.
  if (install_task_.joinable()) std::terminate();
}

void InstallWrapper::SetWorker(std::unique_ptr<InstallImpl> worker) {
  std::shared_ptr<InstallImpl> previous;
  {
    std::lock_guard<std::mutex> lock(task_mutex_);
    previous = std::exchange(worker_, std::move(worker));
  }
}

InstallImpl* InstallWrapper::worker() const {
  std::lock_guard<std::mutex> lock(task_mutex_);
  return worker_.get();
}

std::shared_ptr<InstallImpl> InstallWrapper::WorkerRef() const {
  std::lock_guard<std::mutex> lock(task_mutex_);
  return worker_;
}

void InstallWrapper::Stop() {
  std::call_once(InstallTaskStopOnce(), [this] { WaitInstallTaskExit(); });
}

bool InstallWrapper::StartInstallTask() {
  std::lock_guard<std::mutex> lock(task_mutex_);
  if (stop_.load() || install_task_.joinable()) return false;
  std::shared_ptr<InstallImpl> worker = worker_;
  install_task_ = std::thread([worker] {
    if (worker) worker->Main();
  });
  task_started_ = true;
  return true;
}

void InstallWrapper::WaitInstallTaskExit() {
  std::shared_ptr<InstallImpl> worker;
  std::thread task;
  bool started = false;
  {
    // From here on no task thread starts.
    std::lock_guard<std::mutex> lock(task_mutex_);
    stop_.exchange(true);
    worker = worker_;
    task = std::move(install_task_);
    started = task_started_;
  }
  if (worker) worker->Stop();
  if (!task.joinable()) {
    if (worker && !started) {
      // Stopped before the install began: nothing was done, and the run says so.
      APP_LOG("install stopped before it started");
      GlobalConfig::Get().session().exit_code = kInstCancelled;
    }
    return;
  }
  bool reached = false;
  if (worker) {
    reached = worker->WaitForTerminalState(std::chrono::milliseconds(g_stop_wait_ms.load())) ||
              IsFinalState(worker->state());
  }
  if (reached) {
    APP_LOG("install_task exit, success");
    task.join();
    return;
  }
  APP_LOG("install_task exit stuck");
  ErrorDetail detail;
  detail.error_code = 103;
  ReportError(detail);
  // The stop was asked and the install did not end: never reported as a success.
  int expected = kInstSuccess;
  GlobalConfig::Get().session().exit_code.compare_exchange_strong(expected, kInstCancelled);
  task.detach();
  // The detached thread holds the worker until it ends.
  std::lock_guard<std::mutex> lock(task_mutex_);
  worker_.reset();
}

void InstallWrapper::OnUserInstallCtrl(const InstallCtrl& ctrl) {
  const InstallerOptions& options = GlobalConfig::Get().options();
  const std::string app_id = options.install_config.app_id.value_or("");
  // A reference of its own: the worker stays valid for this call whatever the stop does.
  const std::shared_ptr<InstallImpl> worker = WorkerRef();
  if (!worker || ctrl.app_id.value_or("") != app_id || ctrl.source.value_or("") != options.sdk_product) return;
  switch (ctrl.code) {
    case 0:
      worker->Resume();
      APP_LOG("[user-ctrl] resume");
      break;
    case 1:
      worker->Pause();
      APP_LOG("[user-ctrl] pause");
      break;
    case 2:
      APP_LOG("[user-ctrl] stop");
      Stop();
      break;
    default:
      break;
  }
}

void CreateShortcuts() {
  const InstallerOptions& options = GlobalConfig::Get().options();
  InstallSession& session = GlobalConfig::Get().session();
  const auto desktop = options.install_config.create_desktop_link.value_or(1);
  RegistryMark desktop_mark(kDesktopLinkMark);
  if (session.options_chosen.load() && desktop == 0) {
    desktop_mark.Set();
  } else if (!desktop_mark.Exists() && desktop == 1) {
    if (!CreateDesktopShortcut()) APP_LOG("[ERROR] create desktop shortcut failed");
  }
  if (options.install_config.create_start_menu_link.value_or(1) == 1) {
    if (!CreateLauncherShortcut(PlaceStartMenuShortcut, 4)) APP_LOG("[ERROR] create start menu shortcut failed");
  }
}

void LaunchProtocol() {
  GlobalConfig& config = GlobalConfig::Get();
  const InstallerOptions& options = config.options();
  std::string protocol = options.install_config.client_pseudo_protocol.value_or("");
  bool ok = false;
  if (!protocol.empty()) {
    ok = LaunchMarketEx(protocol, options.install_config.pullup_type.value_or(1) != 1);
  } else if (config.IsAppInstall()) {
    ok = LaunchMarketWithApp(protocol);
  } else {
    ok = LaunchMarket(protocol);
  }
  if (!ok) APP_LOG("Fail to launch market!!");
  ReportLaunchStore(ok, protocol);
}
