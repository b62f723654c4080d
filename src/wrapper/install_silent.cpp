/*
 * Runs the install without a window. Exec starts the install task and blocks its thread on a
 * condition variable until a stop is signalled. A product that is already fully installed goes
 * straight to the completion steps. Notifications are handled directly on the reporting thread,
 * and completion or any end code signals the stop.
 */
#include "src/wrapper/install_silent.h"

#include "src/common/base/registry_mark.h"
#include "src/events/installer_events.h"
#include "src/global_config.h"

std::shared_ptr<InstallSilent> InstallSilent::Create() {
  auto front_end = std::make_shared<InstallSilent>();
  InitIpc(front_end);
  return front_end;
}

void InstallSilent::Exec() {
  ReportCommonEvent("common_action", {{"state", "start"}});
  // The install of a product that is not installed, and the switch to normal mode that the
  // entry hands this front end when no window can show it.
  GlobalConfig& config = GlobalConfig::GetInstance();
  // The install runs when the product is not installed, or when it is installed incompletely and a
  // worker exists.
  if (!config.IsStoreInstalled() || (config.IsStoreInstalledNotFully() && worker())) {
    StartInstallTask();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The predicate covers both spurious wakeups and a stop signalled before the wait begins.
      cond_.wait(lock, [this] { return stop_.load(); });
    }
    Stop();
    return;
  }
  // Already installed: the completion handler runs directly and signals the stop itself.
  NotifyInstallCtrl({kCtrlComplete});
}

void InstallSilent::Stop() {
  InstallWrapper::Stop();
  SignalStop();
}

void InstallSilent::SignalStop() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Set under the mutex, so the waiter cannot miss it between checking the predicate and sleeping.
  stop_.exchange(true);
  cond_.notify_all();
}

void InstallSilent::OnInstallCtrl(const InstallCtrlInfo& info) {
  const InstallerOptions& options = GlobalConfig::GetInstance().options();
  switch (info.code) {
    case kCtrlComplete:
      if (options.install_action != 1) CreateShortcuts();
      if (options.install_by_sdk == 1) RegistryMark(L"zudavo.sdk.mark").Set();
      ReportCommonEvent("common_action", {{"state", "complete"}});
      // A missing pull-up type counts as 1, so the protocol launch happens unless the type is 0.
      if (options.install_config.pullup_type.value_or(1) != 0) LaunchProtocol();
      SignalStop();
      break;
    case 13:
    case 14:
    case kCtrlError:
    case kCtrlCancelled:
      SignalStop();
      break;
    default:
      break;
  }
}
