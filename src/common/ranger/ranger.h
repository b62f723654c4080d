// ranger: the segmented downloader. Fetches one URL into one file over HTTP(S) in parallel byte
// ranges (slices) on one libcurl multi handle, with a resumable temporary file "<target>.ranger"
// and an index file "<target>.rgindex" beside the target, and an optional digest check.
//
// Paths: the target path is a native file-system path (UTF-8). Code that holds Windows paths
// converts them with platform::machine::ToNativePath before calling start.
//
// Transport: the HTTP clients' policy (platform::net::ApplyTransportPolicy): TLS verification
// stays on (system CA bundle plus PLAYNOOK_CA_FILE), only http and https are followed, at most 10
// redirects, and no proxy but the `proxy` option (never one from the environment). Slice answers
// are checked against the range asked for; a server that ignores or misreports ranges makes the
// slice fail, never a corrupt file reported as SUCCESSED.
//
// Threads: every download runs on a task of its own (task.h); result, progress, speed and verbose
// callbacks run on the download's tasks, never on the caller's thread. Every wait for a task has
// a deadline (TaskEndDeadline()). Nothing is written to the application log; diagnostic texts go
// to the verbose callback only.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "src/common/ranger/entry_handler.h"
#include "src/common/ranger/event.h"
#include "src/common/ranger/options.h"
#include "src/common/ranger/result.h"
#include "src/common/ranger/task.h"

namespace ranger {

class Ranger {
 public:
  Ranger();
  // Stops the current download and waits for its task (up to TaskEndDeadline()), then releases
  // the options.
  ~Ranger();
  Ranger(const Ranger&) = delete;
  Ranger& operator=(const Ranger&) = delete;

  // Starts a download of `url` into `target_file_path`. Refusals (ALREADY_DOWNLOADING,
  // INVALID_URL, INVALID_TARGET_FILE_PATH) change nothing and are delivered like any result.
  // A start after a stop waits until the stopped download has ended; when it does not end within
  // TaskEndDeadline() the start is refused with ALREADY_DOWNLOADING.
  std::shared_future<Result> start(const std::string& url, const std::string& target_file_path,
                                   ResultFunctor result_functor = nullptr,
                                   ProgressFunctor progress_functor = nullptr,
                                   SpeedFunctor speed_functor = nullptr);
  // Asks the current download to stop; returns at once. It ends with CANCELED unless it had
  // succeeded already.
  void stop();
  // Hold and release the transfers of the current download (state 1 <-> 2). A pause during the
  // file information is kept: the slices start held.
  void pause();
  void resume();

  // For the installer: the current (or last) download.
  bool hasCurrentDownload() const;
  // kDownloadIdle, kDownloadRunning or kDownloadPaused; idle without a download.
  int32_t currentState() const;
  bool currentHasSliceSet() const;
  // Sets (or clears) the paused flag and state whatever the state was, once the slice set exists.
  void forcePause(bool paused);
  // Waits up to `deadline` until the current download's task has ended; true when it has (or
  // there is none).
  bool waitCurrent(std::chrono::milliseconds deadline = TaskEndDeadline()) const;

  // Setters act only while no download is active; they return whether they did.
  bool setThreadNum(int32_t thread_num);  // below 1 -> 1, above 100 ignored
  bool setDiskCacheSize(int32_t bytes);
  bool setMaxSpeed(int32_t bytes_per_second);
  bool setMinSpeed(int32_t bytes_per_second, int32_t duration_seconds);
  bool setSlicePolicy(int32_t policy, int64_t value);
  bool setHashPolicy(int32_t policy);
  bool setHash(int32_t hash_type, const std::string& hash_value);
  bool setContentMd5Check(bool check);
  bool setRedirectUrlCheck(bool check);
  bool setUseHeadMethod(bool use_head);
  bool setTmpFileExpiredTime(int32_t seconds);
  bool setFetchFileInfoRetry(int32_t retries);
  bool setNetworkConnTimeout(int32_t milliseconds);
  bool setSliceMaxFailedTimes(int32_t times);
  bool setUncompletedSliceSavePolicy(int32_t policy);
  bool setVerboseFunctor(VerboseFunctor functor);
  bool setUserStopEvent(Event* event);
  bool setHttpHeaders(std::map<std::string, std::string> headers);
  bool setProxy(const std::string& proxy);
  // Most bytes the file may have, -1 for no bound: a larger file fails with FILE_SIZE_EXCEEDED
  // and nothing past the bound is written.
  bool setMaxFileSize(int64_t bytes);
  // A copy of the current options.
  Options options() const;

 private:
  std::shared_ptr<EntryHandler> currentHandler() const;
  template <typename Fn>
  bool changeOptions(Fn&& fn);

  std::mutex start_mutex_;    // serialises starts
  mutable std::mutex mutex_;  // guards options_ and handler_
  std::shared_ptr<Options> options_;
  std::shared_ptr<EntryHandler> handler_;
};

}  // namespace ranger
