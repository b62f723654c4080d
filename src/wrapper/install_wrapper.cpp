#include "src/wrapper/install_wrapper.h"

#include <system_error>

#include "src/common/base/app_logger.h"
#include "src/common/base/registry_mark.h"
#include "src/common/report/installer_events.h"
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
  // The task thread was joined or detached by Stop; a worker under a detached thread is left
  // alive (released below) so the thread never runs on a deleted object.
  if (install_task_.joinable()) std::terminate();
}

void InstallWrapper::SetWorker(std::unique_ptr<InstallImpl> worker) { worker_ = std::move(worker); }

void InstallWrapper::Stop() {
  std::call_once(InstallTaskStopOnce(), [this] { WaitInstallTaskExit(); });
}

void InstallWrapper::StartInstallTask() {
  if (install_task_.joinable()) return;
  InstallImpl* worker = worker_.get();
  install_task_ = std::thread([worker] {
    if (worker) worker->Main();
  });
}

void InstallWrapper::WaitInstallTaskExit() {
  stop_.exchange(true);
  if (worker_) worker_->Stop();
  if (!install_task_.joinable()) return;
  bool reached = false;
  if (worker_) {
    reached = worker_->WaitForTerminalState(std::chrono::milliseconds(g_stop_wait_ms.load())) ||
              IsFinalState(worker_->state());
  }
  if (reached) {
    APP_LOG("install_task exit, success");
    install_task_.join();
    return;
  }
  APP_LOG("install_task exit stuck");
  ErrorDetail detail;
  detail.error_code = 103;
  ReportError(detail);
  install_task_.detach();
  // The detached thread still runs the worker: it must outlive this front end.
  (void)worker_.release();
}

void InstallWrapper::OnUserInstallCtrl(const InstallCtrl& ctrl) {
  const auto& config = GlobalConfig::Get();
  const std::string app_id = config.install_config.app_id.value_or("");
  if (!worker_ || ctrl.app_id.value_or("") != app_id || ctrl.source.value_or("") != config.sdk_product) return;
  switch (ctrl.code) {
    case 0:
      worker_->Resume();
      APP_LOG("[user-ctrl] resume");
      break;
    case 1:
      worker_->Pause();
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
  const auto& config = GlobalConfig::Get();
  const auto desktop = config.install_config.create_desktop_link.value_or(1);
  RegistryMark desktop_mark(kDesktopLinkMark);
  if (config.options_chosen.load() && desktop == 0) {
    desktop_mark.Set();
  } else if (!desktop_mark.Exists() && desktop == 1) {
    CreateDesktopShortcut();
  }
  if (config.install_config.create_start_menu_link.value_or(1) == 1) {
    CreateLauncherShortcut(PlaceStartMenuShortcut, 4);
  }
}

void LaunchProtocol() {
  auto& config = GlobalConfig::Get();
  std::string protocol = config.install_config.client_pseudo_protocol.value_or("");
  bool ok = false;
  if (!protocol.empty()) {
    ok = LaunchMarketEx(protocol, config.install_config.pullup_type.value_or(1) != 1);
  } else if (config.IsAppInstall()) {
    ok = LaunchMarketWithApp(protocol);
  } else {
    ok = LaunchMarket(protocol);
  }
  if (!ok) APP_LOG("Fail to launch market!!");
  ReportLaunchStore(ok, protocol);
}
