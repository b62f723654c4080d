// The install worker of a fresh installation: the download stage (component list, cache
// test, downloads with retries and fallback) and the install stage (extraction, integrity
// check, setup run, registry).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/common/ranger/ranger.h"
#include "src/common/ranger/result.h"
#include "src/common/sqlite/config_table.h"
#include "src/impl/install_impl.h"

class Install : public InstallImpl {
 public:
  explicit Install(std::weak_ptr<IInstallNotify> notify);
  ~Install() override;

  int32_t Main() override;
  void Stop() override;
  void Pause() override;
  void Resume() override;

  // Test seams: the pause between download attempts, and a hook run before each archive's MD5
  // (a test holds it there, as a slow disk would).
  static void SetRetrySleepForTesting(std::function<void(std::chrono::milliseconds)> sleep);
  static void SetArchiveHashHookForTesting(std::function<void(const std::wstring& path)> hook);

 private:
  friend class InstallTestPeer;

  // Download stage.
  void NotifyRequestStart();
  int32_t DownloadStageImpl();
  bool RequestComponents();
  // Checks the answer's names, then makes its selection `components`; false when refused.
  bool TakeComponents(const data::ClientUpdateInfo& answer);
  std::optional<data::ClientUpdateInfo> FetchClientUpdateInfo();
  // Whether every archive is there with its digest; kBlocked when an archive's path holds what
  // cannot be removed (logged and reported with the path).
  enum class CacheState { kComplete, kIncomplete, kBlocked };
  CacheState CheckComponentCache();
  // The cached list's download failed: the list is dropped, and the backend's list, when it names
  // other archives, is downloaded once in its place. Returns the stage's result.
  int32_t DownloadFromBackendList(int32_t failed);
  void DropCachedList();
  int32_t Download();
  int32_t DoDownload(const std::wstring& path, const data::Component& component);
  ranger::Result DownloadWithRetry(const std::wstring& path, const data::Component& component);
  // One speed report: true when the download is to be restarted (the caller stops it).
  bool SpeedBasedRetryStrategy(int64_t bytes, std::atomic<double>& offset);
  void NotifyDownloadProgress(double percent, uint64_t size, int32_t type);
  void NotifyDownloadComplete();
  void WaitBeforeRetry();
  // Waits while the worker is paused; false when it was stopped.
  bool WaitWhilePaused();
  std::wstring ArchivePath(const data::Component& component) const;
  // What stands at an archive's path. Only a regular file counts: anything else there (a folder
  // with its contents, a link as the link, a FIFO) is removed first, so kFile or kNone; kBlocked
  // when it cannot be.
  enum class ArchiveEntry { kNone, kFile, kBlocked };
  static ArchiveEntry TakeArchiveEntry(const std::wstring& path);
  // Removes whatever stands at an archive's path. False when something stays there: logged and
  // reported (error 2) with the path.
  static bool ClearArchivePath(const std::wstring& path);
  // The archive's MD5 as FileMd5Hex gives it.
  static std::string ArchiveMd5(const std::wstring& path);

  // Install stage. It does not look at the control state: a stop or pause takes effect only in
  // the download stage, and the front end's stop waits for the install stage to end.
  int32_t InstallStageImpl();
  bool SetCobbletRegisteryPre();
  bool ReleaseUnzipTool();
  int32_t InstallComps();
  int32_t InstallComponent(const data::Component& component, const std::wstring& folder);
  bool UnzipComponent(const data::Component& component, const std::wstring& folder);
  bool CheckComponentIntegrity(const data::Component& component, const std::wstring& folder);
  bool ExecuteSetup(const data::Component& component, const std::wstring& folder);
  bool SetCobbletRegisteryPost();
  // "MAIN_VERSION" in the engine's versioned folder (when it exists); false when not written whole.
  bool WriteMainVersionFile();
  void WriteProductUninstallEntry();
  void SetCobbletAutoStartSwitch();

  std::atomic<uint64_t> total_size_{0};
  std::atomic<uint64_t> done_size_{0};
  // The speed strategy's and the progress throttle's state, per worker: written by the
  // downloader's speed and progress tasks.
  std::atomic<int32_t> zero_periods_{0};
  std::atomic<int32_t> resume_count_{0};
  std::atomic<int64_t> last_speed_{0};
  std::atomic<int64_t> last_progress_ns_{0};
  bool from_oem_cache_ = false;
  // The download stage's list came from the OEM cache.
  bool list_from_cache_ = false;
  std::atomic<bool> pause_notice_pending_{false};
  // The OEM table, opened when the install task first needs it: making the worker (on the UI
  // thread, before the window's first frame) opens no database.
  oem::OemTable& oem_table();
  std::once_flag oem_table_once_;
  std::optional<oem::OemTable> oem_table_;
  std::mutex downloader_mutex_;  // guards creation of downloader_
  std::unique_ptr<ranger::Ranger> downloader_;
  // Components whose download failed or whose MD5 differs: never extracted or run.
  std::set<std::string> failed_components_;
};

// The component selection rule for the install mode and engine type.
bool KeepComponent(int32_t type, int32_t engine_type, int32_t client_type);

// True when every folder lies on a drive that is there. A drive that has gone (its folder removed
// or never mapped) is logged with the folder and reported as an error with `error_code`; nothing
// is created on it.
bool FoldersOnPresentDrives(const std::vector<std::wstring>& folders, int32_t error_code);

// Deletes the product's key in HKLM and HKCU unless the product is installed but not fully; after
// a failed download stage and after a failed install stage.
void CleanupAfterFailedDownload();
