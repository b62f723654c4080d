// What both front ends share: the owned install worker and its task thread, the stop sequence
// (worker stop, a bounded wait, join or detach), install control from the store, and the two
// steps that finish a successful install (shortcuts and the hand-off to the store).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "src/impl/install_impl.h"
#include "src/impl/install_interface.h"

class InstallWrapper : public IInstallNotify {
 public:
  InstallWrapper() = default;
  ~InstallWrapper() override;
  InstallWrapper(const InstallWrapper&) = delete;
  InstallWrapper& operator=(const InstallWrapper&) = delete;

  // Takes the worker (possibly none); a worker held before is deleted.
  void SetWorker(std::unique_ptr<InstallImpl> worker);
  // The worker, or none once a stuck task thread was left with it.
  InstallImpl* worker() const;

  virtual void Exec() = 0;
  // The stop sequence, once per process: a second caller waits for the first and returns.
  virtual void Stop();

  void OnUserInstallCtrl(const InstallCtrl& ctrl) override;

  bool stopping() const { return stop_.load(); }

  // How long the stop sequence waits for the worker's final state (3 s; tests shorten it).
  static void SetStopWaitForTesting(std::chrono::milliseconds wait);

 protected:
  // Starts the install-task thread running the worker's Main; false (nothing started) once the
  // front end is stopping, so a stop that came first leaves no thread behind.
  bool StartInstallTask();
  void WaitInstallTaskExit();
  std::shared_ptr<InstallImpl> WorkerRef() const;

  std::atomic<bool> stop_{false};

 private:
  // Guards worker_ and install_task_. The task thread holds the worker too, so a worker whose
  // thread was left running lives until that thread ends, whoever else still calls it.
  mutable std::mutex task_mutex_;
  std::shared_ptr<InstallImpl> worker_;
  std::thread install_task_;
  bool task_started_ = false;
};

// The process-wide guard of the stop sequence, shared with the window's own stop.
std::once_flag& InstallTaskStopOnce();

// Desktop and start-menu shortcuts as the configuration asks.
void CreateShortcuts();
// Hands over to the store by pseudo-protocol and reports the outcome.
void LaunchProtocol();
