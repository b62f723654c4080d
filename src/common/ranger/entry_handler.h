// One download: file information, reuse or fresh plan, the transfer loop and the end checks, run
// as a tracked job of the downloader's runner (task.h) that holds its handler.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/curl_handles.h"
#include "src/common/ranger/file_info.h"
#include "src/common/ranger/options.h"
#include "src/common/ranger/result.h"
#include "src/common/ranger/task.h"

namespace ranger {

class ConnectionShare;
class SliceManager;
class ProgressHandler;
class Slice;
class SpeedHandler;

enum DownloadState : int32_t {
  kDownloadIdle = 0,
  kDownloadRunning = 1,
  kDownloadPaused = 2,
};

class EntryHandler : public std::enable_shared_from_this<EntryHandler> {
 public:
  // `options` is this download's own copy (its stop_event is its own).
  explicit EntryHandler(std::shared_ptr<Options> options);
  ~EntryHandler();
  EntryHandler(const EntryHandler&) = delete;
  EntryHandler& operator=(const EntryHandler&) = delete;

  // Launches the download task; returns its future. When no task can be started the download
  // ends at once with UNKNOWN_ERROR (result_functor then runs on the caller's thread).
  std::shared_future<Result> start();
  std::shared_future<Result> future() const { return future_; }
  // Waits up to `deadline` until the download task has ended (its end steps done, its result
  // delivered); true at once when it never started.
  bool waitEnded(std::chrono::milliseconds deadline) const { return task_.Wait(deadline); }

  // Asks the download to stop; returns at once.
  void stop();
  // Pause (1 -> 2) and resume (2 -> 1). A pause before the slice set exists holds the slices
  // from their start.
  void pause();
  void resume();
  // Sets or clears the paused flag and the state whatever the state was (the installer's stall
  // strategy); only once the slice set exists.
  void forcePause(bool paused);

  int32_t state() const { return download_state_.load(); }
  bool hasSliceSet() const { return has_slice_set_.load(); }
  const Options& options() const { return *options_; }

 private:
  Result asyncTaskProcess();
  Result runDownload();
  Result transferLoop();
  // The steps of the transfer loop.
  struct SliceShare {
    int64_t cache = 0;
    int64_t speed = 0;
  };
  // The cache and speed of each first slice, logged.
  SliceShare firstSliceShare() const;
  // Starts up to thread_num waiting slices; on a failed start ends those started and returns its result.
  Result startFirstSlices(const SliceShare& share, int* started);
  void startReports();
  int pollTimeoutMs();
  // Returns when resumed or stopped; at once when not paused.
  void waitWhilePaused();
  bool stopRequested() const;
  // Saves the caches and the index file once per save period.
  void saveIfDue(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point* last_save);
  // True when a transfer was held back by its speed cap.
  bool resumeHeldTransfers(std::chrono::steady_clock::time_point now);
  // False (logged) when libcurl fails.
  bool pollTransfers(int timeout_ms);
  bool performTransfers(int* running);
  // Collects ended transfers and starts slices in the free places; true when any slice was chosen.
  bool refillTransfers(int* running);
  bool startChosenSlices(const std::vector<std::shared_ptr<Slice>>& chosen, int64_t transfers);
  // Ends the slices and gives the download's result.
  Result endTransfers();
  // Ends the progress and speed tasks (each waits for its task with a deadline).
  void endReports();
  // After an exception: takes the slices' transfers off the multi handle before it goes.
  void abandonTransfers();
  bool fetchFileInfo(const std::string& url, FileInfo& file_info);
  void checkMultiInfo();
  // The next slice to transfer, or none.
  std::shared_ptr<Slice> chooseSlice();
  bool userStopEventSet() const;
  void wakeUp();
  static int FileInfoProgressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  const std::shared_ptr<std::promise<Result>> promise_;
  const std::shared_future<Result> future_;
  base::TrackedJobs<> task_;
  std::shared_ptr<Options> options_;
  std::shared_ptr<SliceManager> slice_manager_;
  std::shared_ptr<ProgressHandler> progress_handler_;
  std::shared_ptr<SpeedHandler> speed_handler_;
  platform::net::CurlMulti multi_;
  std::mutex multi_mutex_;  // guards multi_ against wake-ups from other threads
  // The download's libcurl share (TLS sessions, connections); declared before the handles that
  // use it, so it goes after them.
  std::shared_ptr<ConnectionShare> share_;
  platform::net::CurlEasy file_info_curl_;
  std::atomic<bool> user_stopped_{false};
  std::atomic<bool> user_paused_{false};
  std::atomic<int32_t> download_state_{kDownloadIdle};
  std::atomic<bool> has_slice_set_{false};
};

// Test hook: the period of the save of caches and index file during the transfers (10 s).
void SetIndexSavePeriodForTesting(int64_t milliseconds);
// Test hook: the file-information request takes this option (a CURLoption; 0: none) as failed
// with CURLE_BAD_FUNCTION_ARGUMENT, after setting it.
void SetFailedFileInfoOptionForTesting(int option);

}  // namespace ranger
