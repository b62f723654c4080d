/*
 * Runs a fresh installation as a worker. Main takes a named install mark, then runs the download
 * stage, the install stage or both, as install_action says, notifying the front end and reporting
 * each stage's time. The download stage checks that the target folders' drives exist and gets the
 * component list: from the OEM cache when an SDK product is set, else from the backend. It keeps
 * the components selected for the engine and client type, reuses archives whose MD5 matches,
 * downloads the rest, and falls back once to the backend's list when a cached list failed. Stop,
 * Pause and Resume come from other threads: they set the control state under control_mutex_ and
 * drive the downloader under downloader_mutex_.
 */
#include "src/impl/install.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/files/file_info.h"
#include "platform/files/path.h"
#include "platform/files/remove.h"
#include "platform/machine/machine.h"
#include "platform/machine/win_path.h"
#include "platform/text/ascii.h"
#include "platform/text/text.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/log_text.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/mutex_util.h"
#include "src/common/base/registry_util.h"
#include "src/common/base/task_runner.h"
#include "src/common/ipc/ipc_query.h"
#include "src/events/installer_events.h"
#include "src/global_config.h"
#include "src/tool/client_update_fetcher.h"

namespace files = platform::files;

namespace {

// A component name is used as a file name: plain characters only, never "." or "..".
bool IsPlainName(const std::string& name) {
  // Only the exact names "." and ".." are refused here, so "..x" passes; every other name must be
  // made of the characters checked below.
  if (name.empty() || name == "." || name == "..") return false;
  // ASCII letters, digits, '.', '_' and '-' only: "core-1.2" passes, while "../x" fails on '/' and
  // so cannot leave the component directory in ArchivePath.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// The first component name that is not plain, if any.
std::optional<std::string> RefusedName(const data::ClientUpdateInfo& answer) {
  // Stops at the first bad name, in list order, so the error report names one component even when
  // several are bad.
  for (const auto& c : answer.components) {
    if (!IsPlainName(c.name)) return c.name;
  }
  return std::nullopt;
}

// True only for lists of the same length whose archives match pair by pair in order; a reordered
// list counts as different. MD5 is compared without case, so "AB12" equals "ab12".
bool SameArchives(const std::vector<data::Component>& a, const std::vector<data::Component>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const data::Component& x, const data::Component& y) {
    return x.name == y.name && x.url == y.url && x.size == y.size && platform::text::EqualsNoCaseAscii(x.md5, y.md5);
  });
}

// 0 when the install source carries no channel id; the OEM cache key and the log line then use
// channel 0.
uint64_t ChannelId() { return GlobalConfig::GetInstance().options().install_config.channel_id.value_or(0); }

}  // namespace

bool KeepComponent(int32_t type, int32_t engine_type, int32_t client_type) {
  // Type 1 is always kept, types 2 and 3 only for engine type 1, type 4 for client type 4 or
  // engine type 2, and any other type never. With engine type 1 and no client type (-1 in
  // TakeComponents), types 1 to 3 are kept and type 4 is dropped.
  switch (type) {
    case 1: return true;
    case 2:
    case 3: return engine_type == 1;
    case 4: return client_type == 4 || engine_type == 2;
    default: return false;
  }
}

void CleanupAfterFailedDownload() {
  // A product that is installed but not fully keeps its key.
  if (GlobalConfig::GetInstance().IsStoreInstalledNotFully()) return;
  const std::wstring key = MultiInst::GetInstance().GetRegistryKey(kComponentMain);
  base::RegDeleteKeyTree(base::kHkeyLocalMachine, key);
  base::RegDeleteKeyTree(base::kHkeyCurrentUser, key);
}

bool FoldersOnPresentDrives(const std::vector<std::wstring>& folders, int32_t error_code) {
  for (const auto& folder : folders) {
    // An empty folder is skipped, so a run may pass an unset directory without failing.
    if (folder.empty()) continue;  // not used by this run
    const files::NativePath native = files::ToNative(folder);
    // A path that does not map to a native path has no drive, so it fails like a missing drive.
    const auto drive = native.empty() ? std::nullopt : platform::machine::DriveOfNativePath(native);
    if (drive && platform::machine::DrivePresent(*drive)) continue;
    // The first character of the folder as given, e.g. "D" for "D:\games"; only the first failing
    // folder is reported, then the check ends.
    const std::string letter = platform::text::WideToUtf8(folder.substr(0, 1));
    APP_LOG("drive {}: is not there, folder {} cannot be used", letter, platform::text::WideToUtf8(folder));
    ErrorDetail error;
    error.error_code = error_code;
    error.error_message[0] = "drive not there";
    error.error_message[1] = platform::text::WideToUtf8(folder);
    ReportError(error);
    return false;
  }
  return true;
}

Install::Install(std::weak_ptr<IInstallNotify> notify) : InstallImpl(std::move(notify)) {}

Install::~Install() {
  std::unique_ptr<ranger::Ranger> downloader;
  {
    std::lock_guard<std::mutex> lock(downloader_mutex_);
    // The downloader is taken out under the lock but destroyed after it, so its wait for a running
    // task does not hold downloader_mutex_, which Pause and Resume take.
    downloader = std::move(downloader_);
  }
  downloader.reset();  // waits for a download task still running
}

oem::OemTable& Install::oem_table() {
  // The table is made once, by whichever thread asks first; every later call returns the same
  // table.
  std::call_once(oem_table_once_, [this] { oem_table_.emplace(); });
  return *oem_table_;
}

std::wstring Install::ArchivePath(const data::Component& component) const {
  // The component's name plus ".7z" in the session's component directory, e.g. "core" gives
  // <component dir>\core.7z.
  return platform::machine::winpath::Join(GlobalConfig::GetInstance().session().GetComponentDirectory(),
                                 platform::text::Utf8ToWide(component.name) + L".7z");
}

int32_t Install::Main() {
  const std::string mark = GetInstallingMarkName();
  int mark_error = 0;
  // A mark that cannot be made is only logged; the run goes on without it.
  if (base::CreateNamedMutexChecked(mark, true, &mark_error) == base::NamedMutexResult::kError) {
    APP_LOG("create install mark fail: {}, error {}", mark, mark_error);
  }
  struct MarkGuard {
    std::string name;
    // Closes the mark on every return path of Main.
    ~MarkGuard() { base::CloseNamedMutex(name, true); }
  } guard{mark};

  NotifyStart();
  const InstallerOptions& options = GlobalConfig::GetInstance().options();
  const int action = options.install_action;
  // Action 0 downloads and installs, 1 only downloads, 2 only installs; any other action does
  // nothing and reports completion.
  if (action == 0 || action == 1) {
    NotifyRequestStart();
    int32_t r = DownloadStageImpl();
    // A stop that came during a step which does not look at it (an archive's MD5, say) still
    // cancels the run: past this step it waits for the run's end instead.
    if (r == kInstSuccess && !EnterInstallStage()) r = kInstCancelled;
    r = StoreExitCode(r);
    // Nanoseconds to milliseconds: a stage of 2,500,000,000 ns is reported as 2500.
    ReportDownloadComplete(r, (SteadyNanos() - request_start_time_) / 1000000);
    if (r != 0) {
      CleanupAfterFailedDownload();
      if (r == kInstCancelled) NotifyCancel();
      else NotifyError();
      return r;
    }
    APP_LOG("download success");
    NotifyDownloadComplete();
    if (action == 1) {
      NotifyComplete();
      return 0;
    }
  }
  if (action == 0 || action == 2) {
    // For action 0 the stage was already entered after the download, so only action 2 checks for a
    // stop here.
    if (action == 2 && !EnterInstallStage()) {
      StoreExitCode(kInstCancelled);
      NotifyCancel();
      return kInstCancelled;
    }
    NotifyInstallStart();
    int32_t r = StoreExitCode(InstallStageImpl());
    ReportInstallComplete(r, (SteadyNanos() - install_start_time_) / 1000000);
    if (r == 0) {
      NotifyInstallEnd();
      NotifyComplete();
      return 0;
    }
    // The product is not installed: its key goes, as after a failed download.
    CleanupAfterFailedDownload();
    NotifyError();
    return r;
  }
  NotifyComplete();
  return 0;
}

void Install::NotifyRequestStart() {
  state_ = kCtrlRequesting;
  SendStatus("INIT");
  request_start_time_ = SteadyNanos();
  ReportCommonEvent("installer_request_start");
}

void Install::NotifyDownloadComplete() {
  state_ = kCtrlDownloadDone;
  SendStatus("complete");
}

int32_t Install::DownloadStageImpl() {
  {
    // A download for an install that cannot go where it was asked to is not started.
    const InstallSession& session = GlobalConfig::GetInstance().session();
    // A download-only run (action 1) needs only the component directory; a full run also checks
    // the install and data directories.
    std::vector<std::wstring> folders{session.GetComponentDirectory()};
    if (GlobalConfig::GetInstance().options().install_action == 0) {
      folders.push_back(session.GetInstallDirectory());
      folders.push_back(session.GetDataDirectory());
    }
    if (!FoldersOnPresentDrives(folders, kInstDownloadFailed)) return kInstDownloadFailed;
  }
  if (!RequestComponents()) {
    // A failed request after a stop counts as a cancel, not as a request failure.
    if (stopped()) {
      APP_LOG("request compinfo stopped");
      return kInstCancelled;
    }
    APP_LOG("request compinfo fail");
    return kInstRequestFailed;
  }
  ReportCommonEvent("installer_download_start");
  APP_LOG("request compinfo success");
  const InstallerOptions& options = GlobalConfig::GetInstance().options();
  if (options.install_action == 0 && !options.sdk_product.empty()) {
    QueryStopDownload query;
    query.channel_id = options.install_config.channel_id;
    // Asks the downloader process about the channel and waits up to 5000 ms for an answer.
    auto answer = ipc::IpcQuerier::Query<nlohmann::json>(ipc::kPralInstallerDownloader, static_cast<ipc::QueryId>(50001),
                                                         query, 5000, true);
    // At most the query's time-out, and not past a stop.
    const auto end = base::EndOf(std::chrono::milliseconds(5000));
    // Polls every 50 ms, so a stop ends the wait within about 50 ms; the loop only waits for the
    // reply.
    while (!stopped() && !base::Passed(end) &&
           answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    }
  }
  if (stopped()) return kInstCancelled;
  switch (CheckComponentCache()) {
    case CacheState::kComplete: return kInstSuccess;
    case CacheState::kBlocked: return kInstDownloadFailed;
    case CacheState::kIncomplete: break;
  }
  int32_t r = Download();
  APP_LOG("download result {}", r);
  // The backend's list is tried only for a real failure of a list that came from the cache, and
  // not after a stop.
  if (r != kInstSuccess && r != kInstCancelled && list_from_cache_ && !stopped()) r = DownloadFromBackendList(r);
  return r;
}

bool Install::RequestComponents() {
  // A list taken earlier in this worker is reused, so the install stage does not request it again.
  if (!components_.empty()) return true;
  const InstallerOptions& options = GlobalConfig::GetInstance().options();
  std::optional<data::ClientUpdateInfo> answer;
  if (state_.load() == kCtrlRequesting) {
    answer = FetchClientUpdateInfo();
  } else if (state_.load() == kCtrlInstallStarted && !options.sdk_product.empty()) {
    answer = oem::GetClientUpdateInfo<data::ClientUpdateInfo>(oem_table(), ChannelId());
    if (answer) from_oem_cache_ = true;
  }
  if (!answer) return false;
  return TakeComponents(*answer);
}

bool Install::TakeComponents(const data::ClientUpdateInfo& answer) {
  const InstallerOptions& options = GlobalConfig::GetInstance().options();
  InstallSession& session = GlobalConfig::GetInstance().session();
  // Names are checked before anything is written, so a refused answer leaves the session and
  // components_ unchanged.
  if (const auto name = RefusedName(answer)) {
    APP_LOG("refuse component with name {}", base::LogText(*name));
    ErrorDetail error;
    error.error_code = 6;
    error.error_message[0] = "bad component name";
    error.error_message[1] = *name;
    ReportError(error);
    return false;
  }
  session.SetMainVersion(answer.version);
  // A missing experiment id is stored as "Empty".
  session.SetExpId(answer.exp_id ? *answer.exp_id : std::string("Empty"));
  std::vector<data::Component> selected;
  const int32_t client_type = options.install_config.client_type.value_or(-1);
  for (const auto& c : answer.components) {
    if (options.full_install || KeepComponent(c.type, options.engine_type, client_type)) selected.push_back(c);
  }
  // A stable sort: components are ordered by type, and those of one type keep the backend's order.
  std::stable_sort(selected.begin(), selected.end(),
                   [](const data::Component& a, const data::Component& b) { return a.type < b.type; });
  uint64_t total = 0;
  // Sizes of the selected components only, e.g. sizes 10 and 20 give a total of 30.
  for (const auto& c : selected) total += c.size;
  components_ = std::move(selected);
  total_size_ = total;
  return true;
}

std::optional<data::ClientUpdateInfo> Install::FetchClientUpdateInfo() {
  const bool cached = !GlobalConfig::GetInstance().options().sdk_product.empty();
  std::optional<data::ClientUpdateInfo> answer;
  list_from_cache_ = false;
  if (cached) {
    answer = oem::GetClientUpdateInfo<data::ClientUpdateInfo>(oem_table(), ChannelId());
    // A cached list this worker refuses would fail every run that reads it.
    if (const auto name = answer ? RefusedName(*answer) : std::nullopt) {
      APP_LOG("cached component list refused: component name {}", base::LogText(*name));
      DropCachedList();
      answer.reset();
    }
    list_from_cache_ = answer.has_value();
  }
  if (!answer) answer = RequestClientUpdateInfo([this] { return stopped(); });
  // Only a list the worker takes is kept.
  if (cached && answer && !list_from_cache_ && !RefusedName(*answer)) {
    oem::SetClientUpdateInfo(oem_table(), ChannelId(), *answer);
  }
  return answer;
}

void Install::DropCachedList() {
  APP_LOG("drop the cached component list of channel {}", ChannelId());
  oem_table().Remove(oem::ClientUpdateInfoKey(ChannelId()));
  list_from_cache_ = false;
}

int32_t Install::DownloadFromBackendList(int32_t failed) {
  DropCachedList();
  std::optional<data::ClientUpdateInfo> answer = RequestClientUpdateInfo([this] { return stopped(); });
  if (stopped()) return kInstCancelled;
  if (!answer) {
    APP_LOG("no component list from the backend after the cached one failed");
    return failed;
  }
  // The failed list is kept to compare with the new one; components_ is emptied so TakeComponents
  // fills it afresh.
  const std::vector<data::Component> failed_list = std::move(components_);
  components_.clear();
  if (!TakeComponents(*answer)) return failed;
  // The same archives would fail the same way, so the first failure is returned.
  if (SameArchives(failed_list, components_)) {
    APP_LOG("the backend names the archives that failed");
    return failed;
  }
  oem::SetClientUpdateInfo(oem_table(), ChannelId(), *answer);
  APP_LOG("download from the backend's component list");
  // Progress and failures restart from zero for the new list.
  failed_components_.clear();
  done_size_ = 0;
  switch (CheckComponentCache()) {
    case CacheState::kComplete: return kInstSuccess;
    case CacheState::kBlocked: return kInstDownloadFailed;
    case CacheState::kIncomplete: break;
  }
  const int32_t r = Download();
  APP_LOG("download result {}", r);
  return r;
}

Install::CacheState Install::CheckComponentCache() {
  bool all = true;
  for (const auto& c : components_) {
    const std::wstring path = ArchivePath(c);
    switch (TakeArchiveEntry(path)) {
      // A blocked path ends the check at once; the rest of the list is not visited.
      case ArchiveEntry::kBlocked: return CacheState::kBlocked;
      // One missing archive makes the cache incomplete, but the loop goes on so that bad files at
      // later paths are also cleared.
      case ArchiveEntry::kNone: all = false; continue;
      case ArchiveEntry::kFile: break;
    }
    std::string md5 = ArchiveMd5(path);
    if (platform::text::EqualsNoCaseAscii(md5, c.md5)) {
      APP_LOG("{} already download md5 {}", c.name, c.md5);
    } else {
      // A file that stayed would be taken for the archive by the download loop.
      if (!ClearArchivePath(path)) return CacheState::kBlocked;
      all = false;
    }
  }
  return all ? CacheState::kComplete : CacheState::kIncomplete;
}

Install::ArchiveEntry Install::TakeArchiveEntry(const std::wstring& path) {
  switch (files::TypeOf(files::ToNative(path))) {
    case files::EntryType::kNotFound: return ArchiveEntry::kNone;
    case files::EntryType::kFile: return ArchiveEntry::kFile;
    // A folder, link or other entry is removed so the download can write a file there; only when
    // it cannot be is the path blocked.
    default: return ClearArchivePath(path) ? ArchiveEntry::kNone : ArchiveEntry::kBlocked;
  }
}

bool Install::ClearArchivePath(const std::wstring& path) {
  const files::NativePath native = files::ToNative(path);
  std::error_code ec;
  // True when nothing stands at the path or it was removed.
  if (native.empty() || files::RemoveTree(native, &ec)) return true;  // an unmapped path holds nothing
  APP_LOG("archive path {} is taken and cannot be cleared: {}", native.string(), ec.message());
  ErrorDetail error;
  error.error_code = kInstDownloadFailed;
  // The system error code and message go into the report with the path.
  error.detail_code[0] = ec.value();
  error.error_message[0] = "archive path taken";
  error.error_message[1] = native.string();
  error.error_message[2] = ec.message();
  ReportError(error);
  return false;
}

void Install::Stop() {
  {
    std::lock_guard<std::mutex> lock(control_mutex_);
    // Set under control_mutex_ and announced to every waiter, so a worker blocked while paused
    // wakes and sees the stop.
    control_state_ = kControlStopped;
  }
  control_cond_.notify_all();
  ranger::Ranger* downloader = nullptr;
  {
    std::lock_guard<std::mutex> lock(downloader_mutex_);
    downloader = downloader_.get();  // lives as long as the worker
  }
  // An idle current download is not stopped but still waited for; the pointer is used after the
  // lock is released, so the wait does not hold downloader_mutex_.
  if (downloader && downloader->hasCurrentDownload()) {
    if (downloader->currentState() != ranger::kDownloadIdle) downloader->stop();
    downloader->waitCurrent();
  }
}

// A stop is final: neither a pause nor a resume undoes it.
void Install::Pause() {
  {
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (control_state_ == kControlStopped) return;
    control_state_ = kControlPaused;
  }
  std::lock_guard<std::mutex> lock(downloader_mutex_);
  // Only a running download is paused; the pending notice is left for the code that reports
  // progress.
  if (downloader_ && downloader_->hasCurrentDownload() && downloader_->currentState() == ranger::kDownloadRunning) {
    downloader_->pause();
    pause_notice_pending_ = true;
  }
}

void Install::Resume() {
  {
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (control_state_ == kControlStopped) return;
    // Waiters on control_cond_ are woken below; the downloader is resumed only when its download
    // is paused.
    control_state_ = kControlRunning;
  }
  control_cond_.notify_all();
  std::lock_guard<std::mutex> lock(downloader_mutex_);
  if (downloader_ && downloader_->hasCurrentDownload() && downloader_->currentState() == ranger::kDownloadPaused) {
    downloader_->resume();
  }
}
