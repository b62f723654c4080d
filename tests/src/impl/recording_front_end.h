// A front end for the worker tests: records every notification it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "src/impl/install_interface.h"

class RecordingFrontEnd : public IInstallNotify {
 public:
  void NotifyInstallCtrl(const InstallCtrlInfo& info) override {
    {
      std::lock_guard lock(mutex_);
      infos_.push_back(info);
    }
    if (on_notice) on_notice(info.code);
  }
  // Runs on the worker's thread after each notification is recorded; set before the run.
  std::function<void(int32_t code)> on_notice;
  void NotifyAppInstallCtrl(const AppInstallCtrlInfo&) override {}
  void OnInstallCtrl(const InstallCtrlInfo&) override {}
  void OnAppInstallCtrl(const AppInstallCtrlInfo&) override {}
  void OnUserInstallCtrl(const InstallCtrl&) override {}

  // The codes in order, repeated progress codes folded into one.
  std::vector<int32_t> Codes() const {
    std::lock_guard lock(mutex_);
    std::vector<int32_t> codes;
    for (const auto& i : infos_) {
      if (!codes.empty() && codes.back() == i.code && i.code == kCtrlDownloadProgress) continue;
      codes.push_back(i.code);
    }
    return codes;
  }
  std::vector<InstallCtrlInfo> Infos() const {
    std::lock_guard lock(mutex_);
    return infos_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<InstallCtrlInfo> infos_;
};
