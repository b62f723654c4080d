/*
 * Keeps the install worker's control and terminal states and sends its progress to three
 * listeners: the front end through a weak pointer, the store through IPC packets, and a database
 * of kept states. Each Notify method sets state_ for its stage; the terminal ones go through
 * SetTerminalState so WaitForTerminalState wakes. StopWaitsForInstallStage, EnterInstallStage and
 * StoreExitCode share control_mutex_, so a stop and the start of the install stage are decided in
 * one order, and a stop that gave up keeps the cancelled exit code.
 */
#include "src/impl/install_impl.h"

#include <chrono>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "platform/machine/win_path.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/multi_inst.h"
#include "src/common/ipc/ipc_context.h"
#include "src/common/ipc/ipc_packet.h"
#include "src/events/installer_events.h"
#include "src/common/sqlite/install_state_table.h"
#include "src/global_config.h"
#include "src/toast/system_toast.h"

// Steady-clock nanoseconds: only differences mean anything, such as the 500 ms progress throttle.
int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The notify target is held weakly, so the front end may go away while the worker still runs.
InstallImpl::InstallImpl(std::weak_ptr<IInstallNotify> notify) : notify_(std::move(notify)) {
  unzip_tool_path_ = platform::machine::winpath::Join(
      MultiInst::GetInstance().GetTempSubPath(TempFolder::kInstallResources), L"7za.dll");
}

InstallImpl::~InstallImpl() = default;

// The read is taken under control_mutex_ so it is ordered with changes made under that mutex and
// signalled on control_cond_.
int32_t InstallImpl::control_state() const {
  std::lock_guard<std::mutex> lock(control_mutex_);
  return control_state_.load();
}

// Returns false on timeout. The terminal write happens under finish_mutex_, so a change between
// the check and the wait cannot be missed.
bool InstallImpl::WaitForTerminalState(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(finish_mutex_);
  return finish_cond_.wait_for(lock, timeout, [this] {
    int32_t s = state_.load();
    return s == kCtrlComplete || s == kCtrlError || s == kCtrlCancelled;
  });
}

// True means the install stage already began and the stopper should wait for it. Otherwise the
// stop gives up and success becomes kInstCancelled; an error code already stored, such as
// kInstDownloadFailed, stays.
bool InstallImpl::StopWaitsForInstallStage() {
  std::lock_guard<std::mutex> lock(control_mutex_);
  if (install_stage_begun_) return true;
  stop_gave_up_ = true;
  // The stop was asked and the install did not end: never reported as a success.
  int expected = kInstSuccess;
  GlobalConfig::GetInstance().session().exit_code.compare_exchange_strong(expected, kInstCancelled);
  return false;
}

// Under the same mutex as StopWaitsForInstallStage, so only one of them wins: the stage begins and
// a later stop waits, or the stop gave up and the stage never begins.
bool InstallImpl::EnterInstallStage() {
  {
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (!stop_gave_up_ && control_state_ != kControlStopped) {
      install_stage_begun_ = true;
      return true;
    }
  }
  APP_LOG("install stage not begun: the install was stopped");
  return false;
}

// After a stop gave up, the exit code it stored is kept and kInstCancelled is returned instead of
// code.
int32_t InstallImpl::StoreExitCode(int32_t code) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  if (stop_gave_up_) return kInstCancelled;
  GlobalConfig::GetInstance().session().exit_code = code;
  return code;
}

void InstallImpl::NotifyFrontEnd(const InstallCtrlInfo& info) {
  if (auto front = notify_.lock()) front->NotifyInstallCtrl(info);
}

// The lock covers only the write; waiters are woken after it is released.
void InstallImpl::SetTerminalState(int32_t state) {
  {
    std::lock_guard<std::mutex> lock(finish_mutex_);
    state_ = state;
  }
  finish_cond_.notify_all();
}

// install_action of 1 is passed as download_only, which changes the package name the store
// receives.
void InstallImpl::SendStatus(const std::string& word, float percent, const std::string& completed,
                             const std::string& total) {
  const InstallerOptions& options = GlobalConfig::GetInstance().options();
  NotifyStoreStatus(word, options.install_action == 1, options.sdk_product, GlobalConfig::GetInstance().AppId(),
                    options.rid, percent, completed, total);
}

void InstallImpl::NotifyStart() {
  APP_LOG("NotifyStart");
  state_ = kCtrlStarted;
  GlobalConfig::GetInstance().session().install_start_time = SteadyNanos();
  if (GlobalConfig::GetInstance().options().show_install_tips) {
    system_toast::ShowToast(fmt::format(L"{}开始下载", L"墨帆玩舍"),
                            fmt::format(L"{}将为您在电脑上启动手机软件，请稍候", L"墨帆玩舍"));
  }
  NotifyFrontEnd({kCtrlStarted});
}

void InstallImpl::NotifyInstallStart() {
  APP_LOG("NotifyInstallStart");
  install_start_time_ = SteadyNanos();
  state_ = kCtrlInstallStarted;
  SendStatus("BeginInstall");
  ReportCommonEvent("installer_install_start");
  NotifyFrontEnd({kCtrlInstallStarted});
}

// index is zero-based: index 0 of 4 components gives 25 percent to the front end while the store
// gets "0" of "4"; an empty list gives 100.
void InstallImpl::NotifyInstalling(uint64_t index, int32_t type) {
  APP_LOG("NotifyInstalling");
  state_ = kCtrlInstalling;
  const uint64_t n = components_.size();
  SendStatus("Installing", 0, std::to_string(index), std::to_string(n));
  InstallCtrlInfo info{kCtrlInstalling};
  info.component_type = type;
  info.percent = n == 0 ? 100.0 : static_cast<double>(index + 1) / static_cast<double>(n) * 100.0;
  info.count = n;
  NotifyFrontEnd(info);
}

void InstallImpl::NotifyInstallEnd() {
  APP_LOG("NotifyInstallEnd");
  state_ = kCtrlInstalled;
  SendStatus("Installed");
  NotifyFrontEnd({kCtrlInstalled});
}

void InstallImpl::NotifyComplete() {
  APP_LOG("NotifyComplete");
  SetTerminalState(kCtrlComplete);
  NotifyFrontEnd({kCtrlComplete});
}

void InstallImpl::NotifyError() {
  APP_LOG("NotifyError");
  // States ordered below kCtrlInstallStarted count as the download phase and send "error"; later
  // ones send "InstallError".
  SendStatus(state_.load() < kCtrlInstallStarted ? "error" : "InstallError");
  SetTerminalState(kCtrlError);
  NotifyFrontEnd({kCtrlError});
}

void InstallImpl::NotifyCancel() {
  APP_LOG("NotifyCancel");
  SendStatus("removed");
  SetTerminalState(kCtrlCancelled);
  NotifyFrontEnd({kCtrlCancelled});
}

void NotifyStoreStatus(const std::string& status, bool download_only, const std::string& sdk_product,
                       const std::string& app_id, const std::string& recommend_id, float percent,
                       const std::string& completed, const std::string& total) {
  InstallerAppInstallState s;
  // A zero percent is sent as empty text; otherwise "{:f}" gives six decimals, so 0.5 becomes
  // "0.500000".
  s.pkgname = download_only ? fmt::format("com.zarurevur.install.{}", sdk_product) : app_id;
  s.percent = percent != 0 ? fmt::format("{:f}", percent) : std::string();
  s.status = status;
  s.completedLength = completed;
  s.totalLength = total;
  s.engineProgress = true;
  s.installing_market = true;
  s.source = sdk_product;
  s.notify_source = 2;
  s.recommend_id = recommend_id;
  s.listening_source = std::vector<std::string>{sdk_product};
  SendAppInstallState(s);
}

// The state is kept in the database before the packet goes out; the same packet is then sent
// twice, once for each flag value.
void SendAppInstallState(const InstallerAppInstallState& state) {
  KeepInstallState(state);
  nlohmann::json data = state;
  auto packet = ipc::MakePacket(static_cast<ipc::ClientType>(20001), 80001, data, false);
  ipc::SendPacket(packet, true);
  ipc::SendPacket(packet, false);
}

// Statuses map to what a later run should see: launch and update states become "Installed",
// in-progress and error states become "paused", and others, such as NotifyCancel's "removed", give
// nullopt and are not kept.
std::optional<InstallerAppInstallState> MakeKeptInstallState(const InstallerAppInstallState& state) {
  static const char* kAsIs[] = {"Installed", "paused"};
  static const char* kInstalled[] = {"NeedUpdate", "BeginLaunch", "CompleteLaunch", "LaunchError"};
  static const char* kPaused[] = {"BeginInstall", "InstallError", "Installing", "BeginUninstall", "UnInstalling",
                                  "UnInstallError", "active", "error", "complete"};
  for (const char* w : kAsIs) {
    if (state.status == w) return state;
  }
  for (const char* w : kInstalled) {
    if (state.status == w) {
      InstallerAppInstallState kept = state;
      kept.status = "Installed";
      return kept;
    }
  }
  for (const char* w : kPaused) {
    if (state.status == w) {
      InstallerAppInstallState kept = state;
      kept.status = "paused";
      return kept;
    }
  }
  return std::nullopt;
}

// The database is opened for each kept state and created with its schema when needed.
void KeepInstallState(const InstallerAppInstallState& state) {
  auto kept = MakeKeptInstallState(state);
  if (!kept) return;
  SqliteDatabase database;
  database.Initialize(GetInstallStatesDbPath(), kInstallStatesCreateSql);
  SaveInstallState(database, *kept);
}
