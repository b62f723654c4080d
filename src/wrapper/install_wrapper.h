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
  InstallImpl* worker() const { return worker_.get(); }

  virtual void Exec() = 0;
  // The stop sequence, once per process: a second caller waits for the first and returns.
  virtual void Stop();

  void OnUserInstallCtrl(const InstallCtrl& ctrl) override;

  bool stopping() const { return stop_.load(); }

  // How long the stop sequence waits for the worker's final state (3 s; tests shorten it).
  static void SetStopWaitForTesting(std::chrono::milliseconds wait);

 protected:
  void StartInstallTask();
  void WaitInstallTaskExit();

  std::atomic<bool> stop_{false};
  std::unique_ptr<InstallImpl> worker_;
  std::thread install_task_;
};

// The process-wide guard of the stop sequence, shared with the window's own stop.
std::once_flag& InstallTaskStopOnce();

// Desktop and start-menu shortcuts as the configuration asks.
void CreateShortcuts();
// Hands over to the store by pseudo-protocol and reports the outcome.
void LaunchProtocol();
