// The install workers' results and notifications, and the front ends' notification interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "src/impl/ipc_payloads.h"

enum InstErrorCode : int32_t {
  kInstSuccess = 0,
  kInstRequestFailed = 1,
  kInstDownloadFailed = 2,
  kInstSetupFailed = 3,
  kInstRegistryFailed = 4,
  kInstExtractFailed = 5,
  kInstMd5Mismatch = 7,
  kInstArchiveToolFailed = 8,
  kInstIntegrityFailed = 9,
  kInstCancelled = 102,
  kInstHandOffFailed = 105,
  kInstMutexFailed = 106,  // start-up could not create the single-instance mutex
  kInstSwitchModeFailed = 107,
};

enum InstallCtrlCode : int32_t {
  kCtrlNone = 0,
  kCtrlStarted = 1,
  kCtrlRequesting = 2,
  kCtrlDownloadProgress = 3,
  kCtrlDownloadDone = 4,
  kCtrlInstallStarted = 5,
  kCtrlInstalling = 6,
  kCtrlInstalled = 7,
  kCtrlComplete = 8,
  kCtrlEnvCheckPassed = 9,
  kCtrlEnvCheckCancelled = 10,
  kCtrlEnvCheckNoAnswer = 11,
  kCtrlEnvCheckFailed = 12,
  kCtrlError = 100,
  kCtrlCancelled = 101,
};

struct InstallCtrlInfo {
  int32_t code = 0;
  std::optional<int32_t> component_type{};
  std::optional<double> percent{};
  std::optional<uint64_t> count{};
  std::optional<std::string> message{};
};

// Opaque handle of a front end's window (none for the silent front end).
using NotifyWindow = std::optional<uint64_t>;

class IInstallNotify {
 public:
  virtual ~IInstallNotify() = default;
  virtual void NotifyInstallCtrl(const InstallCtrlInfo& info) = 0;
  virtual void NotifyAppInstallCtrl(const AppInstallCtrlInfo& info) = 0;
  virtual void NotifyInstallerParams(const InstallerParams&) {}
  virtual NotifyWindow GetNotifyWindow() { return std::nullopt; }
  virtual void OnInstallCtrl(const InstallCtrlInfo& info) = 0;
  virtual void OnAppInstallCtrl(const AppInstallCtrlInfo& info) = 0;
  virtual void OnUserInstallCtrl(const InstallCtrl& ctrl) = 0;
  virtual void OnInstallerParamsChange(const InstallerParams&) {}

  // Registers the inbound message handlers (50003, 50002, 50001 for a download-only run, 50004,
  // 50005) with the messaging context. They hold `notify` weakly: a message that arrives after
  // the front end is gone is dropped, and one in progress keeps the front end alive until its
  // handler returns. Called once by the front end's factory.
  static void InitIpc(const std::weak_ptr<IInstallNotify>& notify);
};

// The store's app-task status word to the event name; nothing for an unknown word.
const std::string* AppStateEvent(const std::string& status);
