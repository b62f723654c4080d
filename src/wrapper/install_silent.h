// The window-less front end: runs the worker on the install-task thread and waits for its end.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "src/wrapper/install_wrapper.h"

class InstallSilent : public InstallWrapper {
 public:
  // A front end with the inbound message handlers registered for it.
  static std::shared_ptr<InstallSilent> Create();

  void NotifyInstallCtrl(const InstallCtrlInfo& info) override { OnInstallCtrl(info); }
  void NotifyAppInstallCtrl(const AppInstallCtrlInfo& info) override { OnAppInstallCtrl(info); }
  void OnInstallCtrl(const InstallCtrlInfo& info) override;
  void OnAppInstallCtrl(const AppInstallCtrlInfo&) override {}

  void Exec() override;
  void Stop() override;
  void SignalStop();

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
};
