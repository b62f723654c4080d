/*
 * Runs one download on a background task. start posts asyncTaskProcess, which calls runDownload.
 * runDownload fetches the file information, retrying as configured, over one ConnectionShare, then
 * loads or plans slices through SliceManager. transferLoop then drives a curl multi handle: it
 * starts up to thread_num slices, polls, reads finished transfers, and refills free places with
 * new or failed slices, until endTransfers finishes the file. pause, resume, forcePause and stop
 * come from other threads; they change atomic flags and break the poll through wakeUp.
 * asyncTaskProcess tears down in a fixed order and hands the result to result_functor and to the
 * future.
 */
#include "src/common/ranger/entry_handler.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/net/transport.h"
#include "src/common/ranger/connection_share.h"
#include "src/common/ranger/progress_handler.h"
#include "src/common/ranger/slice.h"
#include "src/common/ranger/slice_manager.h"
#include "src/common/ranger/speed_handler.h"
#include "src/common/ranger/file_util.h"

namespace ranger {

namespace {

// How often, in milliseconds, transferLoop flushes the slices and rewrites the index file.
std::atomic<int64_t> g_index_save_period_ms{10000};
// An option number that the file-information macro reports as failed even when libcurl accepted
// it. Zero matches no option.
std::atomic<int> g_failed_file_info_option{0};  // 0: none

// A stalled file-information request ends after this long without a byte.
constexpr long kFileInfoStallSeconds = 30;

// -1 passes through unchanged, as does any value with a divisor of zero or less. For example, 1000
// over 3 gives 333.
int64_t DivideOrKeep(int64_t value, int64_t by) {
  if (value == -1 || by <= 0) return value;
  return value / by;
}

}  // namespace

void SetIndexSavePeriodForTesting(int64_t milliseconds) { g_index_save_period_ms.store(milliseconds); }

void SetFailedFileInfoOptionForTesting(int option) { g_failed_file_info_option.store(option); }

// The future is made once and shared, so every start returns a copy of the same future.
EntryHandler::EntryHandler(std::shared_ptr<Options> options)
    : promise_(std::make_shared<std::promise<Result>>()),
      future_(promise_->get_future().share()),
      options_(std::move(options)) {}

// The job holds a reference to its handler: when this runs, the job has ended or never ran.
EntryHandler::~EntryHandler() = default;

std::shared_future<Result> EntryHandler::start() {
  download_state_.store(kDownloadRunning);
  std::shared_ptr<EntryHandler> self = shared_from_this();
  // The lambda keeps the handler alive while the job runs. The promise gets whatever
  // asyncTaskProcess returns.
  if (!task_.Post(DownloadRunner(), [self](const base::StopCheck&) { self->promise_->set_value(self->asyncTaskProcess()); })) {
    // A job that could not be posted still ends the way a run does: state back to idle,
    // UNKNOWN_ERROR to result_functor (its exceptions are swallowed), and the same value to the
    // promise.
    download_state_.store(kDownloadIdle);
    OutputVerboseNoThrow(options_.get(), "Download task not started.\n");
    if (options_->result_functor) {
      try {
        options_->result_functor(UNKNOWN_ERROR);
      } catch (...) {
      }
    }
    promise_->set_value(UNKNOWN_ERROR);
  }
  return future_;
}

void EntryHandler::stop() {
  // The flag and the stop event are set before the wake, so the woken loop sees the stop at once.
  // The state goes idle now, while the run may still be finishing.
  user_stopped_.store(true);
  options_->stop_event->set();
  wakeUp();
  download_state_.store(kDownloadIdle);
}

// A pause that comes before the slice set exists (during the file information) is kept: the
// slices then start held and transfer nothing until the resume.
void EntryHandler::pause() {
  int32_t expected = kDownloadRunning;
  // Only a running download can be paused. The compare-exchange leaves any state that changed in
  // the meantime as it is.
  if (download_state_.load() != kDownloadRunning) return;
  user_paused_.store(true);
  download_state_.compare_exchange_strong(expected, kDownloadPaused);
}

void EntryHandler::resume() {
  if (download_state_.load() != kDownloadPaused) return;
  user_paused_.store(false);
  int32_t expected = kDownloadPaused;
  download_state_.compare_exchange_strong(expected, kDownloadRunning);
  // The wake breaks curl_multi_poll, so the loop leaves its pause wait without waiting out the
  // poll time.
  wakeUp();
}

void EntryHandler::forcePause(bool paused) {
  // Ignored until the slices exist. After that the state is set whatever it was before.
  if (!has_slice_set_.load()) return;
  user_paused_.store(paused);
  download_state_.store(paused ? kDownloadPaused : kDownloadRunning);
  if (!paused) wakeUp();
}

bool EntryHandler::userStopEventSet() const {
  return options_->user_stop_event != nullptr && options_->user_stop_event->isSet();
}

void EntryHandler::wakeUp() {
  // asyncTaskProcess and runDownload replace or reset multi_ under this same mutex, so a wake
  // never reaches a freed handle.
  std::lock_guard<std::mutex> lock(multi_mutex_);
  if (multi_) curl_multi_wakeup(multi_.get());
}

// Every way out of the run, an exception included (one of the caller's callbacks may throw), goes
// through the same end steps: the reports end, the transfers and files are released, and the
// result reaches result_functor and the future.
Result EntryHandler::asyncTaskProcess() {
  const Options* options = options_.get();
  Result result = UNKNOWN_ERROR;
  try {
    result = runDownload();
  } catch (const std::exception& e) {
    OutputVerboseNoThrow(options, "Download failed: %s.\n", e.what());
  } catch (...) {
    OutputVerboseNoThrow(options, "Download failed: unknown exception.\n");
  }
  // Setting the stop event first ends any pause wait before the objects go.
  options_->stop_event->set();
  // Teardown order matters. The reports end while the slice manager still exists, the transfers
  // leave the multi handle before it is reset, and the share goes last, after every handle that
  // joined it.
  endReports();
  abandonTransfers();
  {
    std::lock_guard<std::mutex> lock(multi_mutex_);
    multi_.reset();
  }
  if (slice_manager_) {
    has_slice_set_.store(false);
    slice_manager_->release();
    slice_manager_.reset();
  }
  file_info_curl_.reset();
  share_.reset();
  // Every end leaves the download idle, so the next start is accepted.
  download_state_.store(kDownloadIdle);
  // Any result other than success becomes CANCELED when stop() was called or the user stop event
  // is set.
  if (result != SUCCESSED && (user_stopped_.load() || userStopEventSet())) result = CANCELED;
  if (options_->result_functor) {
    try {
      options_->result_functor(result);
    } catch (...) {
      OutputVerboseNoThrow(options, "Result callback failed.\n");
    }
  }
  return result;
}

void EntryHandler::endReports() {
  speed_handler_.reset();
  progress_handler_.reset();
}

void EntryHandler::abandonTransfers() {
  // Nothing to do before slices and a multi handle exist.
  if (!slice_manager_ || !multi_) return;
  try {
    // Only slices that still own an easy handle are stopped. An exception is logged and the
    // teardown goes on.
    for (const auto& slice : slice_manager_->slices()) {
      if (slice->curl() != nullptr) slice->stop(multi_.get());
    }
  } catch (...) {
    OutputVerboseNoThrow(options_.get(), "Ending the transfers failed.\n");
  }
}

int EntryHandler::FileInfoProgressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* self = static_cast<EntryHandler*>(user);
  // A nonzero return makes libcurl abort the file-information request.
  return self->user_stopped_.load() || self->userStopEventSet() ? 1 : 0;
}

// Expects `curl` and `options` in scope. A failed option is only logged, and the request goes on.
// The test hook above can force any one option to count as failed.
#define RANGER_INFO_SETOPT(option, value, text)                                              \
  do {                                                                                       \
    CURLcode rc_ = curl_easy_setopt(curl, option, value);                                    \
    if (option == g_failed_file_info_option.load()) rc_ = CURLE_BAD_FUNCTION_ARGUMENT;      \
    if (rc_ != CURLE_OK)                                                                     \
      OutputVerbose(options, "curl_easy_setopt(curl, " text ") failed, return: %ld.\n",      \
                    static_cast<long>(rc_));                                                 \
  } while (0)

bool EntryHandler::fetchFileInfo(const std::string& url, FileInfo& file_info) {
  const Options* options = options_.get();
  if (options == nullptr) return false;
  // One easy handle serves every attempt. It is reset each time, so options from an earlier
  // attempt do not carry over.
  if (!file_info_curl_) file_info_curl_ = platform::net::NewCurlEasy();
  CURL* curl = file_info_curl_.get();
  if (curl == nullptr) return false;
  curl_easy_reset(curl);
  // The connect time-out is set below, with the request's options.
  platform::net::Timeouts timeouts;
  timeouts.low_speed_bytes = 1;
  timeouts.low_speed_seconds = kFileInfoStallSeconds;
  platform::net::ApplyTransportPolicy(curl, timeouts);
  // Requires share_ to be set; runDownload sets it before the first call.
  share_->Attach(curl);
  RANGER_INFO_SETOPT(CURLOPT_VERBOSE, 0L, "CURLOPT_VERBOSE, 0L");
  RANGER_INFO_SETOPT(CURLOPT_NOSIGNAL, 1L, "CURLOPT_NOSIGNAL, 1L");
  RANGER_INFO_SETOPT(CURLOPT_URL, url.c_str(), "CURLOPT_URL, url.c_str()");
  // Either a HEAD request or a GET request. The headers reach file_info through the header
  // callback.
  if (options->use_head_method) {
    RANGER_INFO_SETOPT(CURLOPT_NOBODY, 1L, "CURLOPT_NOBODY, 1L");
  } else {
    RANGER_INFO_SETOPT(CURLOPT_NOBODY, 0L, "CURLOPT_NOBODY, 0L");
  }
  RANGER_INFO_SETOPT(CURLOPT_FOLLOWLOCATION, 1L, "CURLOPT_FOLLOWLOCATION, 1L");
  RANGER_INFO_SETOPT(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options->network_conn_timeout),
                     "CURLOPT_CONNECTTIMEOUT_MS, options_->network_conn_timeout");
  RANGER_INFO_SETOPT(CURLOPT_WRITEFUNCTION, &FileInfoWriteBodyCallback,
                     "CURLOPT_WRITEFUNCTION, __WriteBodyCallback");
  RANGER_INFO_SETOPT(CURLOPT_HEADERFUNCTION, &FileInfoWriteHeaderCallback,
                     "CURLOPT_HEADERFUNCTION, __WriteHeaderCallback");
  RANGER_INFO_SETOPT(CURLOPT_HEADERDATA, static_cast<void*>(&file_info),
                     "CURLOPT_HEADERDATA, (void*)&fileInfo");
  // A stop ends a request under way at once.
  RANGER_INFO_SETOPT(CURLOPT_NOPROGRESS, 0L, "CURLOPT_NOPROGRESS, 0L");
  RANGER_INFO_SETOPT(CURLOPT_XFERINFOFUNCTION, &EntryHandler::FileInfoProgressCallback,
                     "CURLOPT_XFERINFOFUNCTION, FileInfoProgressCallback");
  RANGER_INFO_SETOPT(CURLOPT_XFERINFODATA, static_cast<void*>(this), "CURLOPT_XFERINFODATA, this");
  if (!options->proxy.empty()) {
    RANGER_INFO_SETOPT(CURLOPT_PROXY, options->proxy.c_str(), "CURLOPT_PROXY, options_->proxy.c_str()");
  }
  platform::net::CurlHeaderList header_chunk;
  // Each configured header goes out as "name: value". The list lives only in this call.
  for (const auto& [name, value] : options->http_headers) header_chunk.Append(name + ": " + value);
  if (!header_chunk.empty()) {
    RANGER_INFO_SETOPT(CURLOPT_HTTPHEADER, header_chunk.get(), "CURLOPT_HTTPHEADER, headerChunk");
  }

  CURLcode rc = curl_easy_perform(curl);
  // The handle is kept for the next try: it must not point at the list any more.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  if (rc != CURLE_OK) {
    OutputVerbose(options, "curl_easy_perform failed, CURLcode: %ld(%s).\n", static_cast<long>(rc),
                  curl_easy_strerror(rc));
    return false;
  }
  char* redirect = nullptr;
  // A redirect URL is recorded only when libcurl reports one.
  if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr) {
    file_info.redirect_url = redirect;
  }
  long code = 0;
  rc = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  if (rc != CURLE_OK) {
    OutputVerbose(options, "Get CURLINFO_RESPONSE_CODE failed, CURLcode: %ld(%s).\n", static_cast<long>(rc),
                  curl_easy_strerror(rc));
    return false;
  }
  // Only response codes 200 and 350 count as success.
  if (code == 200 || code == 350) return true;
  OutputVerbose(options, "HTTP response code error, code: %ld.\n", code);
  return false;
}

#undef RANGER_INFO_SETOPT

Result EntryHandler::runDownload() {
  const Options* options = options_.get();
  OutputVerbose(options, "URL: %s.\n", options->url.c_str());
  OutputVerbose(options, "Thread number: %d.\n", options->thread_num);
  OutputVerbose(options, "Disk Cache Size: %ld.\n", static_cast<long>(options->disk_cache_size));
  OutputVerbose(options, "Target file path: %s.\n", options->target_file_path.c_str());
  OutputVerbose(options, "Fetching file size...\n");

  // One share per download: the slices resume the TLS session of the file-information request
  // and take over its connection.
  share_ = std::make_shared<ConnectionShare>();
  FileInfo file_info;
  bool fetched = false;
  // One attempt plus fetch_file_info_retry retries: a retry count of 2 gives 3 attempts, and a
  // negative count gives one. A stop ends the retries early.
  for (int32_t attempt = 0; attempt <= std::max(0, options->fetch_file_info_retry); ++attempt) {
    if (attempt > 0) OutputVerbose(options, "Fetching file size failed, retry...\n");
    if (user_stopped_.load() || userStopEventSet()) break;
    // Cleared on each attempt, so header values from a failed attempt do not leak into the next.
    file_info = FileInfo{};
    if (fetchFileInfo(options->url, file_info)) {
      fetched = true;
      break;
    }
  }
  if (!fetched) {
    OutputVerbose(options, "Fetch file size failed.\n");
    return FETCH_FILE_INFO_FAILED;
  }

  OutputVerbose(options, "File size: %lld.\n", static_cast<long long>(file_info.content_length));
  // A negative max_file_size means no limit.
  if (options->max_file_size >= 0 && file_info.content_length > options->max_file_size) {
    OutputVerbose(options, "File size exceeds the limit: %lld > %lld.\n",
                  static_cast<long long>(file_info.content_length), static_cast<long long>(options->max_file_size));
    return FILE_SIZE_EXCEEDED;
  }
  // An empty file needs no transfer: the target is created with size zero, and no slices are made.
  if (file_info.content_length == 0) {
    return CreateFixedSizeFile(options->target_file_path, 0) ? SUCCESSED : CREATE_TARGET_FILE_FAILED;
  }

  OutputVerbose(options, "Content MD5: %s.\n", file_info.content_md5.c_str());
  OutputVerbose(options, "Redirect URL: %s.\n", file_info.redirect_url.c_str());
  slice_manager_ = std::make_shared<SliceManager>(options_, file_info.redirect_url);
  slice_manager_->setShare(share_);
  bool unreadable_now = false;
  const Result loaded = slice_manager_->loadExistSlice(file_info.content_length, file_info.content_md5, &unreadable_now);
  // A fresh plan would start over what could not be read now: this attempt fails instead.
  if (unreadable_now) return loaded;
  // With no usable earlier state, a fresh plan is made. It splits into ranges only if the server
  // said it accepts them.
  if (loaded != SUCCESSED) {
    slice_manager_->setFileSize(file_info.content_length);
    slice_manager_->setContentMd5(file_info.content_md5);
    Result made = slice_manager_->makeSlices(file_info.accept_ranges);
    if (made != SUCCESSED) return made;
  }
  // From here on forcePause takes effect.
  has_slice_set_.store(true);

  if (slice_manager_->checkAllSliceCompleted(false) == SUCCESSED) {
    OutputVerbose(options, "All of slices have been downloaded.\n");
    // Data left by an earlier run is checked like fresh data before it becomes the target.
    return slice_manager_->finishDownload(true, nullptr);
  }

  {
    std::lock_guard<std::mutex> lock(multi_mutex_);
    // Created under multi_mutex_ because wakeUp reads multi_ from other threads.
    multi_ = platform::net::NewCurlMulti();
  }
  if (!multi_) {
    OutputVerbose(options, "curl_multi_init failed.\n");
    return INIT_CURL_MULTI_FAILED;
  }
  Result result = transferLoop();
  // A server may answer any range with the whole file: the download then goes on as one
  // whole-file transfer, as for a server that says it takes no ranges.
  if (result == SLICE_DOWNLOAD_FAILED && !user_stopped_.load() && !userStopEventSet() &&
      std::any_of(slice_manager_->slices().begin(), slice_manager_->slices().end(),
                  [](const auto& slice) { return slice->rangeIgnored(); })) {
    OutputVerbose(options, "The server ignores ranges: one transfer for the whole file.\n");
    // The reports of the first plan end before its slices go; the second plan makes its own.
    endReports();
    // endTransfers left the state idle. It is set back so that a pause the user asked for still
    // holds in the second plan.
    result = slice_manager_->makeSlices(false);
    if (result == SUCCESSED) {
      download_state_.store(user_paused_.load() ? kDownloadPaused : kDownloadRunning);
      result = transferLoop();
    }
  }
  {
    // Reset under the lock, for the same reason it was created under it.
    std::lock_guard<std::mutex> lock(multi_mutex_);
    multi_.reset();
  }
  if (result == SUCCESSED) OutputVerbose(options, "All success!\n");
  return result;
}

Result EntryHandler::transferLoop() {
  const Options* options = options_.get();
  const SliceShare share = firstSliceShare();
  // With no transfer places the download cannot run. The share was already logged, but nothing has
  // started.
  if (options->thread_num < 1) {
    OutputVerbose(options, "No available slice.\n");
    return UNKNOWN_ERROR;
  }
  int started = 0;
  Result r = startFirstSlices(share, &started);
  if (r != SUCCESSED) return r;
  if (started == 0) {
    OutputVerbose(options, "No available slice.\n");
    return UNKNOWN_ERROR;
  }
  startReports();
  const int poll_timeout_ms = pollTimeoutMs();

  int running = 0;
  // A download paused before its slices existed makes no transfer until it is resumed.
  if (!user_paused_.load()) curl_multi_perform(multi_.get(), &running);
  OutputVerbose(options, "Start downloading.\n");
  auto last_save = std::chrono::steady_clock::now();
  bool just_started = false;

  for (;;) {
    waitWhilePaused();
    if (stopRequested()) break;

    auto now = std::chrono::steady_clock::now();
    saveIfDue(now, &last_save);
    const bool held = resumeHeldTransfers(now);
    // The poll does not wait right after a refill, so new transfers start at once. It waits at
    // most 10 ms while speed-held transfers are due, and otherwise waits the time computed once
    // from libcurl's hint.
    int timeout = just_started ? 0 : (held ? std::min(poll_timeout_ms, 10) : poll_timeout_ms);
    if (!pollTransfers(timeout)) break;
    // While paused, no perform or refill runs, and the loop goes back to waitWhilePaused.
    if (user_paused_.load()) continue;
    if (!performTransfers(&running)) break;

    just_started = false;
    if (running < options->thread_num) just_started = refillTransfers(&running);
    // The loop ends only when nothing runs, nothing was just started, and no pause is held.
    if (running <= 0 && !user_paused_.load() && !just_started) break;
  }
  return endTransfers();
}

EntryHandler::SliceShare EntryHandler::firstSliceShare() const {
  const Options* options = options_.get();
  int64_t waiting = 0;
  for (const auto& slice : slice_manager_->slices()) {
    if (!slice->isCompleted() && slice->status() == Slice::NOT_STARTED) ++waiting;
  }
  // The cache and the speed cap are split over at most thread_num waiting slices. For example, a
  // cache of 64 MB with 8 waiting slices and 4 threads gives n = 4, so 16 MB each; a speed of -1
  // stays -1. With n = 0 the whole values are used.
  int64_t n = std::min<int64_t>(waiting, std::max(0, options->thread_num));
  SliceShare share;
  share.cache = n > 0 ? options->disk_cache_size / n : options->disk_cache_size;
  share.speed = n > 0 ? DivideOrKeep(options->max_speed, n) : options->max_speed;
  OutputVerbose(options, "Disk cache per slice: %lld.\n", static_cast<long long>(share.cache));
  OutputVerbose(options, "Max speed per slice: %lld.\n", static_cast<long long>(share.speed));
  return share;
}

Result EntryHandler::startFirstSlices(const SliceShare& share, int* started) {
  const Options* options = options_.get();
  auto& slices = slice_manager_->slices();
  for (int32_t i = 0; i < options->thread_num; ++i) {
    std::shared_ptr<Slice> next;
    for (const auto& slice : slices) {
      // Each started slice is SCHEDULED or later, so each pass picks the next slice that has not
      // started.
      if (slice->status() == Slice::NOT_STARTED) {
        next = slice;
        break;
      }
    }
    if (!next) break;
    next->setStatus(Slice::SCHEDULED);
    Result r = next->start(multi_.get(), share.cache, share.speed);
    if (r != SUCCESSED) {
      OutputVerbose(options, "Slice<%d> start downloading failed: %s.\n", next->index(), ResultName(r));
      // The slices started so far end before the multi handle goes.
      for (const auto& slice : slices) slice->stop(multi_.get());
      return r;
    }
    OutputVerbose(options, "Slice<%d> start downloading.\n", next->index());
    ++*started;
  }
  return SUCCESSED;
}

void EntryHandler::startReports() {
  const Options* options = options_.get();
  // Each report exists only when its callback is set. The speed handler starts from the bytes
  // already downloaded.
  if (options->progress_functor) progress_handler_ = std::make_shared<ProgressHandler>(options_, slice_manager_);
  if (options->speed_functor) {
    speed_handler_ = std::make_shared<SpeedHandler>(slice_manager_->getTotalDownloaded(), options_, slice_manager_);
  }
}

int EntryHandler::pollTimeoutMs() {
  long hint = -1;
  curl_multi_timeout(multi_.get(), &hint);
  // libcurl's timer hint in ms: below 1, which includes -1 (no timer) and 0, gives 100; from 1 to
  // 1999 the hint is used as it is; 2000 or more gives 1000. For example, 500 gives 500 and 5000
  // gives 1000.
  return hint < 1 ? 100 : (hint < 2000 ? static_cast<int>(hint) : 1000);
}

void EntryHandler::waitWhilePaused() {
  if (!user_paused_.load()) return;
  const Options* options = options_.get();
  // Waits in 50 ms steps until the pause ends or either stop event is set.
  bool set = options->stop_event->wait(50);
  while (!set && user_paused_.load() && !userStopEventSet()) set = options->stop_event->wait(50);
}

bool EntryHandler::stopRequested() const { return options_->stop_event->isSet() || userStopEventSet(); }

void EntryHandler::saveIfDue(std::chrono::steady_clock::time_point now,
                             std::chrono::steady_clock::time_point* last_save) {
  if (now - *last_save < std::chrono::milliseconds(g_index_save_period_ms.load())) return;
  // The data is flushed before the index records it.
  slice_manager_->flushAllSlices();
  slice_manager_->updateIndexFile();
  *last_save = now;
}

bool EntryHandler::resumeHeldTransfers(std::chrono::steady_clock::time_point now) {
  // Transfers held back by their speed cap go on when due.
  bool held = false;
  for (const auto& slice : slice_manager_->slices()) {
    // Tells whether any transfer was held back by its speed cap, which shortens the next poll.
    if (slice->status() == Slice::DOWNLOADING && slice->resumeIfDue(now)) held = true;
  }
  return held;
}

bool EntryHandler::pollTransfers(int timeout_ms) {
  // Returns early when a transfer has work, and also on wakeUp.
  CURLMcode mc = curl_multi_poll(multi_.get(), nullptr, 0, timeout_ms, nullptr);
  if (mc == CURLM_OK) return true;
  OutputVerbose(options_.get(), "curl_multi_poll failed, code: %ld(%s).\n", static_cast<long>(mc),
                curl_multi_strerror(mc));
  return false;
}

bool EntryHandler::performTransfers(int* running) {
  CURLMcode mc = curl_multi_perform(multi_.get(), running);
  if (mc == CURLM_OK) return true;
  OutputVerbose(options_.get(), "curl_multi_perform failed, code: %ld(%s).\n", static_cast<long>(mc),
                curl_multi_strerror(mc));
  return false;
}

bool EntryHandler::refillTransfers(int* running) {
  // Finished transfers are read first, so their slices have a final status and their handles are
  // freed before free places are counted.
  checkMultiInfo();
  // Fill every free transfer at once: on a fast link a transfer ends within a few passes.
  std::vector<std::shared_ptr<Slice>> chosen;
  for (int32_t free = options_->thread_num - *running; free > 0; --free) {
    std::shared_ptr<Slice> next = chooseSlice();
    if (!next) break;
    // Marking a slice SCHEDULED keeps chooseSlice from handing back the same slice in this loop.
    next->setStatus(Slice::SCHEDULED);
    chosen.push_back(std::move(next));
  }
  if (chosen.empty()) return false;
  // The count includes the slices about to start: 2 running and 2 chosen give 4.
  const bool any_started = startChosenSlices(chosen, *running + static_cast<int64_t>(chosen.size()));
  if (any_started) {
    curl_multi_perform(multi_.get(), running);
  } else if (*running == 0) {
    *running = 1;  // the failed slices are chosen again in the next pass
  }
  return true;
}

bool EntryHandler::startChosenSlices(const std::vector<std::shared_ptr<Slice>>& chosen, int64_t transfers) {
  const Options* options = options_.get();
  bool any_started = false;
  for (const auto& slice : chosen) {
    // The caches of all transfers together stay within the download's cache size.
    int64_t cache = std::min<int64_t>(options->disk_cache_size / transfers,
                                      options->disk_cache_size - slice_manager_->liveCacheSize());
    Result r = slice->start(multi_.get(), std::max<int64_t>(cache, 0), DivideOrKeep(options->max_speed, transfers));
    if (r == SUCCESSED) {
      any_started = true;
      OutputVerbose(options, "Slice<%d> start downloading.\n", slice->index());
    } else {
      // A start that keeps failing must not keep the loop alive for ever.
      slice->setFailedTimes(slice->failedTimes() + 1);
      OutputVerbose(options, "Slice<%d> start downloading failed: %s.\n", slice->index(), ResultName(r));
    }
  }
  return any_started;
}

Result EntryHandler::endTransfers() {
  OutputVerbose(options_.get(), "Downloading end.\n");
  // Finishes the file with the multi handle still present, then marks the download idle.
  Result result = slice_manager_->finishDownload(true, multi_.get());
  download_state_.store(kDownloadIdle);
  auto& slices = slice_manager_->slices();
  // A failure caused by a body longer than the allowed size is reported as FILE_SIZE_EXCEEDED.
  if (result != SUCCESSED &&
      std::any_of(slices.begin(), slices.end(), [](const auto& slice) { return slice->exceededMaxFileSize(); })) {
    result = FILE_SIZE_EXCEEDED;
  }
  return result;
}

std::shared_ptr<Slice> EntryHandler::chooseSlice() {
  const Options* options = options_.get();
  auto& slices = slice_manager_->slices();
  // Order of choice: a slice that has not started, then the first failed slice, then an open-ended
  // slice waiting for a verdict.
  for (const auto& slice : slices) {
    if (slice->status() == Slice::NOT_STARTED) return slice;
  }
  for (const auto& slice : slices) {
    if (slice->status() != Slice::DOWNLOAD_FAILED) continue;
    // The first failed slice decides the matter. Once it has reached slice_max_failed_times,
    // nothing more is chosen.
    if (slice->failedTimes() >= options->slice_max_failed_times) return nullptr;
    OutputVerbose(options, "Re-download slice<%d>.\n", slice->index());
    return slice;
  }
  for (const auto& slice : slices) {
    // An open-ended slice is judged only when no transfer is running or scheduled.
    if (slice->status() == Slice::DOWNLOADING || slice->status() == Slice::SCHEDULED) return nullptr;
  }
  for (const auto& slice : slices) {
    if (slice->status() != Slice::OPEN_END_FINISHED) continue;
    // With a known size and data still missing, the open range is tried again until it fails;
    // otherwise the slice counts as complete.
    if (slice_manager_->fileSize() >= 0 && slice_manager_->checkAllSliceCompleted(false) != SUCCESSED) {
      // Each further pass over an open range counts as a failed transfer, so it ends.
      slice->setFailedTimes(slice->failedTimes() + 1);
      if (slice->failedTimes() < options->slice_max_failed_times) {
        OutputVerbose(options, "Re-download slice<%d>.\n", slice->index());
        return slice;
      }
      slice->setStatus(Slice::DOWNLOAD_FAILED);
    } else {
      slice->setStatus(Slice::DOWNLOAD_COMPLETED);
    }
    return nullptr;
  }
  return nullptr;
}

void EntryHandler::checkMultiInfo() {
  const Options* options = options_.get();
  int left = 0;
  // Only finished transfers are handled. Messages for handles that belong to no slice are skipped.
  while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    std::shared_ptr<Slice> slice;
    for (const auto& candidate : slice_manager_->slices()) {
      if (candidate->curl() == message->easy_handle) {
        slice = candidate;
        break;
      }
    }
    if (!slice) continue;
    CURLcode code = message->data.result;
    long http_code = 0;
    curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &http_code);
    // Only 200 and 206 count as an answer to a slice request.
    bool answered = http_code == 200 || http_code == 206;
    if (code != CURLE_OK) {
      OutputVerbose(options, "Slice<%d> download failed %ld(%s).\n", slice->index(), static_cast<long>(code),
                    curl_easy_strerror(code));
      slice->setStatus(Slice::DOWNLOAD_FAILED);
      // A body longer than the file may be comes again on every try: it is not tried again.
      slice->setFailedTimes(slice->exceededMaxFileSize() ? std::max(options->slice_max_failed_times, 1)
                                                         : slice->failedTimes() + 1);
    } else if (slice->end() >= 0) {
      if (answered && slice->responseOk() && slice->isCompleted()) {
        slice->setStatus(Slice::DOWNLOAD_COMPLETED);
      } else {
        slice->setStatus(Slice::DOWNLOAD_FAILED);
        slice->setFailedTimes(slice->failedTimes() + 1);
      }
    } else if (answered && slice->responseOk()) {
      slice->setStatus(Slice::OPEN_END_FINISHED);
    } else {
      slice->setStatus(Slice::DOWNLOAD_FAILED);
      slice->setFailedTimes(slice->failedTimes() + 1);
    }
    // Every finished transfer leaves the multi handle here, so refillTransfers can give its place
    // to another slice.
    slice->stop(multi_.get());
  }
}

}  // namespace ranger
