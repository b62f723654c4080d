#include "src/wrapper/install_wrapper.h"

#include <system_error>
#include <utility>

#include "src/common/base/app_logger.h"
#include "src/common/base/registry_mark.h"
#include "src/common/base/task_runner.h"
#include "src/events/installer_events.h"
#include "src/global_config.h"
#include "src/tool/launch_market.h"
#include "src/tool/shell_integration.h"

namespace {

std::atomic<int64_t> g_stop_wait_ms{InstallWrapper::kStopWait.count()};

bool IsFinalState(int32_t state) {
  return state == kCtrlComplete || state == kCtrlError || state == kCtrlCancelled;
}

base::TaskRunner& InstallTaskRunner() {
  static base::TaskRunner* const runner = new base::TaskRunner("install task", 4, 4);
  return *runner;
}

}  // namespace

namespace {

struct StopOnce {
  std::mutex mutex;
  bool done = false;
};

StopOnce& InstallTaskStop() {
  static StopOnce* const once = new StopOnce;
  return *once;
}

}  // namespace

void RunInstallTaskStopOnce(const std::function<void()>& stop) {
  StopOnce& once = InstallTaskStop();
  std::lock_guard<std::mutex> lock(once.mutex);
  if (once.done) return;
  stop();
  once.done = true;
}

void ResetInstallTaskStopForTesting() {
  StopOnce& once = InstallTaskStop();
  std::lock_guard<std::mutex> lock(once.mutex);
  once.done = false;
}

void InstallWrapper::SetStopWaitForTesting(std::chrono::milliseconds wait) { g_stop_wait_ms = wait.count(); }

InstallWrapper::~InstallWrapper() = default;

void InstallWrapper::SetWorker(std::unique_ptr<InstallImpl> worker) {
  std::shared_ptr<InstallImpl> previous;
  {
    std::lock_guard<std::mutex> lock(task_mutex_);
    previous = std::exchange(worker_, std::move(worker));
  }
}

InstallImpl* InstallWrapper::worker() const {
  std::lock_guard<std::mutex> lock(task_mutex_);
  return task_left_ ? nullptr : worker_.get();
}

bool InstallWrapper::install_task_left() const {
  std::lock_guard<std::mutex> lock(task_mutex_);
  return task_left_;
}

std::shared_ptr<InstallImpl> InstallWrapper::WorkerRef() const {
  std::lock_guard<std::mutex> lock(task_mutex_);
  return task_left_ ? nullptr : worker_;
}

std::size_t InstallWrapper::ComponentCount() const {
  const std::shared_ptr<InstallImpl> worker = WorkerRef();
  return worker ? worker->component_count() : 0;
}

void InstallWrapper::Stop() {
  RunInstallTaskStopOnce([this] { WaitInstallTaskExit(); });
}

bool InstallWrapper::StartInstallTask() {
  std::lock_guard<std::mutex> lock(task_mutex_);
  if (stop_.load() || task_started_) return false;
  const bool posted = install_task_.Post(InstallTaskRunner(), [worker = worker_](const base::StopCheck&) {
    if (worker) worker->Main();
  });
  if (!posted) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "install task");
  }
  task_started_ = true;
  return true;
}

void InstallWrapper::WaitInstallTaskExit() {
  std::shared_ptr<InstallImpl> worker;
  base::TrackedJobs<> task;
  bool started = false;
  {
    // From here on no install task starts.
    std::lock_guard<std::mutex> lock(task_mutex_);
    stop_.exchange(true);
    worker = worker_;
    task = install_task_;
    started = task_started_;
  }
  if (worker) worker->Stop();
  if (!started) {
    if (worker) {
      // Stopped before the install began: nothing was done, and the run says so.
      APP_LOG("install stopped before it started");
      GlobalConfig::GetInstance().session().exit_code = kInstCancelled;
    }
    return;
  }
  bool reached = false;
  if (worker) {
    reached = worker->WaitForTerminalState(std::chrono::milliseconds(g_stop_wait_ms.load()));
    reached = reached || IsFinalState(worker->state());
    // One decision with the worker's step into the install stage: that stage does not stop, and
    // the process must not end while it still writes, so once it has begun the stop waits for the
    // task's end and the run keeps the install's result; otherwise it never begins.
    if (!reached && worker->StopWaitsForInstallStage()) {
      APP_LOG("install_task exit waits for the install stage");
      reached = true;
    }
  }
  if (reached) {
    APP_LOG("install_task exit, success");
    task.Wait(std::chrono::milliseconds::max());
    return;
  }
  APP_LOG("install_task exit stuck");
  ErrorDetail detail;
  detail.error_code = 103;
  ReportError(detail);
  if (!worker) {
    // The stop was asked and the install did not end: never reported as a success (a worker's
    // stop decision has stored this already).
    int expected = kInstSuccess;
    GlobalConfig::GetInstance().session().exit_code.compare_exchange_strong(expected, kInstCancelled);
  }
  // The task keeps running on its runner with its own reference to the worker; the front end
  // no longer controls it (a resume must not undo the stop).
  std::lock_guard<std::mutex> lock(task_mutex_);
  task_left_ = true;
}

void InstallWrapper::OnUserInstallCtrl(const InstallCtrl& ctrl) {
  const InstallerOptions& options = GlobalConfig::GetInstance().options();
  const std::string app_id = GlobalConfig::GetInstance().AppId();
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
      Stop();
      APP_LOG("[user-ctrl] stop");
      break;
    default:
      break;
  }
}

void CreateShortcuts() {
  const InstallerOptions& options = GlobalConfig::GetInstance().options();
  InstallSession& session = GlobalConfig::GetInstance().session();
  const int desktop_choice = session.desktop_link_choice.load();
  const auto desktop = desktop_choice >= 0 ? static_cast<std::uint32_t>(desktop_choice)
                                           : options.install_config.create_desktop_link.value_or(1);
  const int start_menu_choice = session.start_menu_link_choice.load();
  const auto start_menu = start_menu_choice >= 0 ? static_cast<std::uint32_t>(start_menu_choice)
                                                 : options.install_config.create_start_menu_link.value_or(1);
  RegistryMark desktop_mark(kDesktopLinkMark);
  if (session.options_chosen.load() && desktop == 0) {
    desktop_mark.Set();
  } else if (!desktop_mark.Exists() && desktop == 1) {
    if (!CreateDesktopShortcut()) APP_LOG("[ERROR] create desktop shortcut failed");
  }
  if (start_menu == 1) {
    if (!CreateLauncherShortcut(PlaceStartMenuShortcut, 4)) APP_LOG("[ERROR] create start menu shortcut failed");
  }
}

void LaunchProtocol() {
  GlobalConfig& config = GlobalConfig::GetInstance();
  const InstallerOptions& options = config.options();
  std::string protocol = config.ClientPseudoProtocol();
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
