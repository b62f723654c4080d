// The component downloads of the install worker: the loop with its MD5 check, the segmented
// download with retries and the speed-based strategy, the WinHttp fallback and the progress.
#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "platform/files/file_info.h"
#include "platform/files/path.h"
#include "platform/files/folders.h"
#include "platform/files/remove.h"
#include "platform/machine/machine.h"
#include "platform/machine/win_path.h"
#include "platform/text/ascii.h"
#include "platform/text/text.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/log_text.h"
#include "libs/md5/md5.h"
#include "src/common/base/multi_inst.h"
#include "src/events/installer_events.h"
#include "src/common/sysinfo/disk_info.h"
#include "src/common/webclient/curl_client.h"
#include "src/common/webclient/winhttp_client.h"
#include "src/global_config.h"
#include "src/impl/install.h"

namespace files = platform::files;

namespace {

std::mutex g_sleep_mu;
std::function<void(std::chrono::milliseconds)> g_retry_sleep;  // guarded by g_sleep_mu
std::function<void(const std::wstring&)> g_hash_hook;         // guarded by g_sleep_mu

// One header request to say why the file information could not be fetched; a stop ends it.
void ProbeUrl(const std::string& url, ErrorDetail* error, const web_client::AbortCheck& aborted) {
  const web_client::Response response = web_client::curl::Probe(url, 10000, 30000, aborted);
  if (response.error_code == CURLE_FAILED_INIT) return;
  error->error_message[0] = url;
  error->error_message[1] = std::to_string(response.error_code);
  error->error_message[2] = std::to_string(response.http_code);
}

// Why an archive could not be stored, when its drive tells: read-only, or less room than the
// archive needs. Empty when the drive does not explain the failure.
std::string StorageProblem(const std::wstring& path, uint64_t size) {
  const wchar_t letter = platform::machine::winpath::DriveLetter(path);
  if (letter == 0) return {};
  const std::string drive = platform::text::WideToUtf8(std::wstring(1, letter)) + ":";
  base::DiskSystem& disks = base::GetDiskSystem();
  if (disks.RootReadOnly(letter)) return fmt::format("drive {} is read-only", drive);
  const auto space = disks.FreeSpace(letter);
  if (space && space->free_to_caller < size) {
    return fmt::format("no space left on drive {}: {} bytes free, {} needed", drive, space->free_to_caller, size);
  }
  return {};
}

void LogStorageProblem(const std::wstring& path, const data::Component& component) {
  const std::string problem = StorageProblem(path, component.size);
  if (!problem.empty()) APP_LOG("download of {} cannot be stored: {}", component.name, problem);
}

}  // namespace

void Install::SetRetrySleepForTesting(std::function<void(std::chrono::milliseconds)> sleep) {
  std::lock_guard<std::mutex> lock(g_sleep_mu);
  g_retry_sleep = std::move(sleep);
}

void Install::SetArchiveHashHookForTesting(std::function<void(const std::wstring& path)> hook) {
  std::lock_guard<std::mutex> lock(g_sleep_mu);
  g_hash_hook = std::move(hook);
}

std::string Install::ArchiveMd5(const std::wstring& path) {
  std::function<void(const std::wstring&)> hook;
  {
    std::lock_guard<std::mutex> lock(g_sleep_mu);
    hook = g_hash_hook;
  }
  if (hook) hook(path);
  return base::FileMd5Hex(path);
}

// The 2 s pause between attempts; a stop of the worker ends it at once.
void Install::WaitBeforeRetry() {
  std::function<void(std::chrono::milliseconds)> sleep;
  {
    std::lock_guard<std::mutex> lock(g_sleep_mu);
    sleep = g_retry_sleep;
  }
  if (sleep) {
    sleep(std::chrono::milliseconds(2000));
    return;
  }
  std::unique_lock<std::mutex> lock(control_mutex_);
  control_cond_.wait_for(lock, std::chrono::milliseconds(2000), [this] { return control_state_ == kControlStopped; });
}

int32_t Install::Download() {
  {
    std::lock_guard<std::mutex> lock(downloader_mutex_);
    if (!downloader_) downloader_ = std::make_unique<ranger::Ranger>();
  }
  unsigned hw = std::thread::hardware_concurrency();
  if (hw < 1) downloader_->setThreadNum(1);
  else if (hw <= 100) downloader_->setThreadNum(static_cast<int32_t>(hw));
  InstallSession& session = GlobalConfig::GetInstance().session();
  for (const auto& c : components_) {
    component_start_time_ = SteadyNanos();
    ReportStage(kStageComponentDownload, true, c.type, 0, 0);
    APP_LOG("start download {}", c.name);
    session.SetComponentInWork(c.name);
    const std::wstring path = ArchivePath(c);
    switch (TakeArchiveEntry(path)) {
      case ArchiveEntry::kBlocked: return kInstDownloadFailed;
      case ArchiveEntry::kFile:
        NotifyDownloadProgress(100, c.size, c.type);
        done_size_ += c.size;
        continue;
      case ArchiveEntry::kNone: break;
    }
    int32_t r = DoDownload(path, c);
    if (r == kInstCancelled) return kInstCancelled;
    if (r == 0) {
      std::string md5 = ArchiveMd5(path);
      if (platform::text::EqualsNoCaseAscii(md5, c.md5)) {
        done_size_ += c.size;
        ReportStage(kStageComponentDownload, false, c.type,
                    static_cast<int>((SteadyNanos() - component_start_time_) / 1000000), 0);
        APP_LOG("download success {}", c.name);
        continue;
      }
      APP_LOG("compare md5 fail, local md5 {}, expect md5 {}", md5, base::LogText(c.md5));
      const files::NativePath native = files::ToNative(path);
      ErrorDetail error;
      error.error_code = kInstMd5Mismatch;
      error.detail_code[0] = files::Exists(native) ? 1 : 0;
      const std::optional<std::uint64_t> size = files::FileSize(native);
      error.detail_code[1] = size ? static_cast<int32_t>(static_cast<uint32_t>(*size)) : -1;
      error.error_message[0] = c.url;
      error.error_message[1] = md5;
      ReportError(error);
      // Never left under the archive's name, where a later run would take it for the archive.
      files::RemoveFile(native);
      if (c.type == kComponentEmulator) return kInstMd5Mismatch;
      failed_components_.insert(c.name);
      continue;
    }
    if (c.type == kComponentEmulator) return r;
    failed_components_.insert(c.name);
  }
  const std::string total = std::to_string(total_size_.load());
  SendStatus("active", 1.0f, total, total);
  session.SetComponentInWork("");
  return kInstSuccess;
}

int32_t Install::DoDownload(const std::wstring& path, const data::Component& component) {
  {
    std::unique_lock<std::mutex> lock(control_mutex_);
    if (control_state_ == kControlPaused) {
      control_cond_.wait(lock, [this] { return control_state_ != kControlPaused; });
    }
    if (control_state_ == kControlStopped) return kInstCancelled;
  }
  ranger::Result r = DownloadWithRetry(path, component);
  if (r == ranger::CANCELED) return kInstCancelled;
  if (r == ranger::SUCCESSED) return kInstSuccess;
  ErrorDetail error;
  error.error_code = kInstDownloadFailed;
  error.detail_code[0] = static_cast<int32_t>(r);
  APP_LOG("curl download error, code: {} url: {}", static_cast<int>(r), base::LogText(component.url));
  LogStorageProblem(path, component);
  const web_client::AbortCheck aborted = [this] { return stopped(); };
  if (r == ranger::FETCH_FILE_INFO_FAILED) ProbeUrl(component.url, &error, aborted);
  const files::NativePath native = files::ToNative(path);
  if (!ClearArchivePath(path)) return kInstDownloadFailed;
  if (control_state() == kControlStopped) return kInstCancelled;
  // The downloader may have failed before it made the folder; the fallback writes into it (a
  // folder that cannot be made fails the fallback's open, which is reported below).
  (void)files::MakeFolders(native.parent_path());
  // Bounded time-outs: an unanswered fallback must not hold the worker for good; a stop ends it.
  auto response = web_client::winhttp::Download(
      component.url, path, component.size, [this, &component](double percent) {
        NotifyDownloadProgress(percent, component.size, component.type);
      },
      web_client::winhttp::Timeouts{}, aborted);
  // A stop that came during the fallback still cancels the install.
  if (control_state() == kControlStopped) {
    files::RemoveFile(native);
    return kInstCancelled;
  }
  if (response.http_code > 399 || response.error_code != 0) {
    error.detail_code[0] = static_cast<int32_t>(r);
    error.detail_code[1] = response.error_code;
    error.detail_code[2] = response.http_code;
    error.detail_code[3] = 0;
    ReportError(error);
    APP_LOG("winhttp download error, httpcode {}, errorcode {}", response.http_code, response.error_code);
    LogStorageProblem(path, component);
    // An error page or a part of the archive is no archive.
    files::RemoveFile(native);
    return kInstDownloadFailed;
  }
  // The segmented downloader's partial files are of no use once the fallback has the archive.
  files::RemoveFile(native.string() + ".ranger");
  files::RemoveFile(native.string() + ".rgindex");
  return kInstSuccess;
}

ranger::Result Install::DownloadWithRetry(const std::wstring& path, const data::Component& component) {
  // The downloader's progress and speed tasks get their own share of what they use of this call:
  // one held in a callback may outlive the downloader's bounded wait for it, and so this call.
  struct Attempts {
    std::atomic<double> offset{0};
    std::atomic<bool> restart{false};
  };
  const auto attempts = std::make_shared<Attempts>();
  const uint64_t size = component.size;
  const int32_t type = component.type;
  const std::string native = platform::machine::ToNativePath(path).string();
  // Never more than the component list says the archive has.
  downloader_->setMaxFileSize(static_cast<int64_t>(size));
  for (int attempt = 1;; ++attempt) {
    auto future = downloader_->start(
        component.url, native, nullptr,
        [this, attempts, size, type](int64_t total, int64_t downloaded) {
          int32_t state = downloader_->currentState();
          if (state == ranger::kDownloadRunning) {
            double d = total > 0 ? static_cast<double>(downloaded) * 100.0 / static_cast<double>(total) : 0;
            double p = attempts->offset.load() + d;
            if (p > 98) p = d;
            NotifyDownloadProgress(p, size, type);
          } else if (state == ranger::kDownloadPaused && pause_notice_pending_.exchange(false)) {
            SendStatus("paused");
          }
        },
        [this, attempts](int64_t bytes) {
          if (!SpeedBasedRetryStrategy(bytes, attempts->offset)) return;
          // Marked before the download is stopped, so its end is read as a restart, never as a stop.
          attempts->restart = true;
          downloader_->stop();
        });
    // A stop that came between the control check and the start finds no download to stop.
    if (control_state() == kControlStopped) downloader_->stop();
    ranger::Result result = future.get();
    APP_LOG("download {} times, result {}\n", attempt, static_cast<int>(result));
    if (result == ranger::SUCCESSED || (result == ranger::CANCELED && !attempts->restart.load())) return result;
    // The list's size is the archive's: a larger file is not the archive, whatever the next try brings.
    if (result == ranger::FILE_SIZE_EXCEEDED) return result;
    attempts->restart = false;
    downloader_->stop();
    WaitBeforeRetry();
    // A stop during the pause ends the retries as a cancel; a pause holds the next attempt.
    if (!WaitWhilePaused()) return ranger::CANCELED;
    if (attempt >= 15) return result;
  }
}

bool Install::WaitWhilePaused() {
  std::unique_lock<std::mutex> lock(control_mutex_);
  control_cond_.wait(lock, [this] { return control_state_ != kControlPaused; });
  return control_state_ != kControlStopped;
}

bool Install::SpeedBasedRetryStrategy(int64_t bytes, std::atomic<double>& offset) {
  // A download the store paused brings nothing on purpose: no stall is counted, so the
  // strategy neither resumes nor restarts it.
  if (control_state() == kControlPaused) {
    zero_periods_ = 0;
    last_speed_ = bytes;
    return false;
  }
  if (bytes != 0 || last_speed_.load() != 0) {
    zero_periods_ = 0;
    last_speed_ = bytes;
    return false;
  }
  int32_t zeros = ++zero_periods_;
  if (zeros % 5 == 0) {
    double old = offset.load();
    while (!offset.compare_exchange_weak(old, old + 1.0)) {
    }
  }
  if (zeros <= 30) {
    last_speed_ = bytes;
    return false;
  }
  int32_t resumes = ++resume_count_;
  if (resumes > 3) {
    // The caller stops the download for its restart.
    APP_LOG("restart ranger");
    resume_count_ = 0;
    zero_periods_ = 0;
    last_speed_ = bytes;
    return true;
  }
  APP_LOG("resume ranger {} times", resumes);
  // A pause asked by the store is never undone by the strategy.
  const bool store_paused = control_state() == kControlPaused;
  if (!store_paused && downloader_->currentHasSliceSet()) downloader_->forcePause(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  if (!store_paused && control_state() != kControlPaused && downloader_->currentHasSliceSet()) {
    downloader_->forcePause(false);
  }
  zero_periods_ = 0;
  last_speed_ = bytes;
  return false;
}

void Install::NotifyDownloadProgress(double percent, uint64_t size, int32_t type) {
  state_ = kCtrlDownloadProgress;
  const int64_t now = SteadyNanos();
  int64_t last = last_progress_ns_.load();
  if (last == 0) {
    last_progress_ns_ = now;
    return;
  }
  if (now - last < 500LL * 1000000) return;
  last_progress_ns_ = now;
  const uint64_t total = total_size_.load();
  double done = percent / 100.0 * static_cast<double>(size) + static_cast<double>(done_size_.load());
  double fraction = total ? done / static_cast<double>(total) : 0;
  SendStatus("active", static_cast<float>(fraction), std::to_string(static_cast<uint64_t>(done)),
             std::to_string(total));
  InstallCtrlInfo info{kCtrlDownloadProgress};
  info.component_type = type;
  info.percent = fraction * 100;
  NotifyFrontEnd(info);
}
