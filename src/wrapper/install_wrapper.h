// What both front ends share: the owned install worker and its install task, the stop sequence
// (worker stop, a bounded wait, then the task's end or leaving it running), install control from
// the store, and the two steps that finish a successful install (shortcuts and the hand-off to
// the store).
//
// The install task is a tracked job of the install-task runner (README, "Threads and jobs"): it
// holds the worker as well, so a worker whose stop got stuck lives until its task ends.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "src/impl/install_impl.h"
#include "src/common/base/task_runner.h"
#include "src/impl/install_interface.h"

class InstallWrapper : public IInstallNotify {
 public:
  InstallWrapper() = default;
  ~InstallWrapper() override;
  InstallWrapper(const InstallWrapper&) = delete;
  InstallWrapper& operator=(const InstallWrapper&) = delete;

  // Takes the worker (possibly none); a worker held before is deleted.
  void SetWorker(std::unique_ptr<InstallImpl> worker);
  // The worker the front end still controls: none before SetWorker, and none once the stop
  // sequence left a stuck install task running with it.
  InstallImpl* worker() const;

  virtual void Exec() = 0;
  // The stop sequence, once per process: a second caller waits for the first and returns.
  virtual void Stop();

  void OnUserInstallCtrl(const InstallCtrl& ctrl) override;

  bool stopping() const { return stop_.load(); }
  // The worker's component count (0 without a worker).
  std::size_t ComponentCount() const;

  // How long the stop sequence waits for the worker's final state (tests shorten it); an install
  // stage under way by then is waited for to its end.
  static constexpr std::chrono::milliseconds kStopWait{3000};
  static void SetStopWaitForTesting(std::chrono::milliseconds wait);

 protected:
  // Starts the install task running the worker's Main; false (nothing started) once the front
  // end is stopping, so a stop that came first leaves no task behind. Throws std::system_error
  // (resource unavailable) when the task cannot be started.
  bool StartInstallTask();
  void WaitInstallTaskExit();
  std::shared_ptr<InstallImpl> WorkerRef() const;
  // The stop sequence gave up waiting for the install task: it may still be running.
  bool install_task_left() const;

  std::atomic<bool> stop_{false};

 private:
  // Guards the members below.
  mutable std::mutex task_mutex_;
  std::shared_ptr<InstallImpl> worker_;
  base::TrackedJobs<> install_task_;
  bool task_started_ = false;
  bool task_left_ = false;  // the stop gave up waiting: controls no longer reach the worker
};

// The process-wide guard of the stop sequence, shared with the window's own stop: `stop` runs
// once per process; a caller that comes while it runs waits for it to end.
void RunInstallTaskStopOnce(const std::function<void()>& stop);
// Lets the next front end of this process stop again (tests run many in one process).
void ResetInstallTaskStopForTesting();

// Desktop and start-menu shortcuts as the configuration asks.
void CreateShortcuts();
// Hands over to the store by pseudo-protocol and reports the outcome.
void LaunchProtocol();
