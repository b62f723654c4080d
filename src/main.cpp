// The installer's entry: start-up, the front end and its worker, shutdown, exit code.
#include <memory>

#include "platform/process/end_process.h"
#include "platform/ui_kit/kit.h"
#include "src/boot/initialize.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/device_id.h"
#include "src/common/base/task_runner.h"
#include "src/global_config.h"
#include "src/impl/install.h"
#include "src/impl/reinstall.h"
#include "src/wrapper/install_silent.h"
#include "src/wrapper/install_window.h"

namespace {

// The window unless the run is silent; a machine where the window kit cannot start (no
// display) installs without a window rather than not at all.
std::shared_ptr<InstallWrapper> MakeFrontEnd(GlobalConfig& config) {
  if (WantsWindow(config)) {
    if (ui::IsInitialized()) return InstallWindow::Create();
    APP_LOG("window kit unavailable: {}, installing with silent mode", ui::InitializeError());
  } else {
    APP_LOG("Installed with silent mode");
  }
  return InstallSilent::Create();
}

std::unique_ptr<InstallImpl> MakeWorker(GlobalConfig& config, const std::shared_ptr<InstallWrapper>& front_end) {
  std::weak_ptr<IInstallNotify> notify = front_end;
  if (!config.IsStoreInstalled()) {
    APP_LOG("not install kivo");
    return std::make_unique<Install>(notify);
  }
  if (config.IsStoreFullyInstalled()) {
    APP_LOG("already install fully kivo. no actual install");
    return nullptr;
  }
  if (config.options().HasFlag(kFlagRelateEngine)) {
    APP_LOG("alreay install engine. target is engine. no actual install");
    return nullptr;
  }
  APP_LOG("installed but not fully, switch to normal mode");
  return std::make_unique<Reinstall>(notify);
}

}  // namespace

int main() {
  if (!Initialize()) {
    Uninitialize();
    platform::process::EndProcess(GlobalConfig::GetInstance().session().exit_code.load());
  }
  SaveDeviceGuidValue(base::pral_guid::GetDeviceGuid());
  base::ProbeRunner().Post(EnvStatusThreadProc);

  GlobalConfig& config = GlobalConfig::GetInstance();
  InstallSession& session = config.session();
  std::shared_ptr<InstallWrapper> front_end = MakeFrontEnd(config);
  front_end->SetWorker(MakeWorker(config, front_end));
  front_end->Exec();

  Uninitialize();
  const int exit_code = session.exit_code.load();
  // Message handlers hold the front end weakly: one still running after leaving messaging keeps
  // it alive until it returns, so this is not necessarily the last reference.
  front_end.reset();
  ui::Shutdown();
  // Jobs past their bounded waits may still run: the process ends without the libraries'
  // exit-time teardown beside them (Uninitialize has flushed the log and the analytics store).
  platform::process::EndProcess(exit_code);
}
