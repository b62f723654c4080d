// The base of the install workers: progress state, control state, notifications to the front
// end, and the status messages to the store (with the copy kept in the install-state table).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/common/data/client_update_info.h"
#include "src/impl/install_interface.h"

enum ControlState : int32_t { kControlRunning = 0, kControlPaused = 1, kControlStopped = 2 };

class InstallImpl {
 public:
  explicit InstallImpl(std::weak_ptr<IInstallNotify> notify);
  virtual ~InstallImpl();
  InstallImpl(const InstallImpl&) = delete;
  InstallImpl& operator=(const InstallImpl&) = delete;

  virtual int32_t Main() = 0;
  virtual void Stop() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;

  int32_t state() const { return state_.load(); }
  int32_t control_state() const;
  // True once Stop was asked: every wait of the download stage ends and the run ends with 102.
  bool stopped() const { return control_state() == kControlStopped; }
  // Waits under the finish mutex until the state is terminal (8, 100, 101) or the time passes.
  bool WaitForTerminalState(std::chrono::milliseconds timeout);
  // The stop's decision once its wait has passed, taken under the control lock together with the
  // worker's step into the install stage: true when that stage has begun (the stop waits for its
  // end). Otherwise the stop gives up: the exit code becomes 102 unless a failure is stored, the
  // worker never enters the install stage and stores no later result.
  bool StopWaitsForInstallStage();
  // Components of the install; read after a notification of the install stage, which the
  // component list precedes.
  std::size_t component_count() const { return components_.size(); }
  const std::wstring& unzip_tool_path() const { return unzip_tool_path_; }

 protected:
  void NotifyStart();
  void NotifyInstallStart();
  void NotifyInstalling(uint64_t index, int32_t type);
  void NotifyInstallEnd();
  void NotifyComplete();
  void NotifyError();
  void NotifyCancel();
  // Tells the front end (when it still exists).
  void NotifyFrontEnd(const InstallCtrlInfo& info);
  void SetTerminalState(int32_t state);
  // Status to the store with the configuration's values.
  void SendStatus(const std::string& word, float percent = 0, const std::string& completed = "",
                  const std::string& total = "");
  // The step into the install stage (for a download-only run, the step to its completion), under
  // the control lock: false once a stop was asked, and the run then ends cancelled; once it has
  // been taken, a stop waits for the run's end.
  bool EnterInstallStage();
  // Stores the run's result as the process's exit code and returns it, unless the stop gave up
  // first: its 102 stands, and is the run's result.
  int32_t StoreExitCode(int32_t code);

  std::atomic<int32_t> state_{0};
  std::atomic<int32_t> control_state_{kControlRunning};
  mutable std::mutex control_mutex_;
  std::condition_variable control_cond_;
  bool install_stage_begun_ = false;  // guarded by control_mutex_
  bool stop_gave_up_ = false;         // guarded by control_mutex_
  std::mutex finish_mutex_;
  std::condition_variable finish_cond_;
  std::vector<data::Component> components_;
  std::weak_ptr<IInstallNotify> notify_;
  int64_t install_start_time_ = 0;
  int64_t component_install_start_time_ = 0;
  int64_t request_start_time_ = 0;
  int64_t component_start_time_ = 0;
  std::wstring unzip_tool_path_;
};

// Steady-clock nanoseconds.
int64_t SteadyNanos();

// Fills and sends one status (message 80001 to role 20001) and keeps its copy.
void NotifyStoreStatus(const std::string& status, bool download_only, const std::string& sdk_product,
                       const std::string& app_id, const std::string& recommend_id, float percent,
                       const std::string& completed, const std::string& total);
void SendAppInstallState(const InstallerAppInstallState& state);
std::optional<InstallerAppInstallState> MakeKeptInstallState(const InstallerAppInstallState& state);
void KeepInstallState(const InstallerAppInstallState& state);
