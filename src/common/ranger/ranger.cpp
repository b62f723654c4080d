/*
 * Front object of the downloader: it keeps one mutable Options template and the handler of the
 * current or last download. start validates the request, waits for a stopped previous download,
 * then copies the template into a fresh Options with its own stop event and hands it to a new
 * EntryHandler. stop, pause, resume and the state queries forward to that handler. Setters change
 * the template only while no handler is active, and each download reads its own copy.
 */
#include "src/common/ranger/ranger.h"

#include "src/common/ranger/file_util.h"
#include "src/common/ranger/task.h"

namespace ranger {

namespace {

// A refused start needs no thread: the future is ready at once. Only a result callback runs as a
// task, off the caller's thread, and the future is filled after it.
std::shared_future<Result> Refuse(Result code, const ResultFunctor& functor) {
  // The promise is shared so the posted task can fill it after this function has returned.
  auto promise = std::make_shared<std::promise<Result>>();
  std::shared_future<Result> future = promise->get_future().share();
  if (!functor) {
    promise->set_value(code);
    return future;
  }
  const bool started = DownloadRunner().Post([code, functor, promise] {
    struct Fill {
      std::promise<Result>& promise;
      Result code;
      // Setting the value in a destructor fills the future once the callback returns, and also
      // while unwinding from an exception the callback throws.
      ~Fill() { promise.set_value(code); }
    } fill{*promise, code};
    functor(code);
  });
  // When the task cannot be posted, the callback runs here on the caller's thread. Its exception
  // is dropped so the refusal still returns a ready future.
  if (!started) {
    try {
      functor(code);
    } catch (...) {
    }
    promise->set_value(code);
  }
  return future;
}

std::string TrimBlanks(const std::string& text) {
  // Only spaces are trimmed, not tabs or line ends. "  a b " gives "a b", and a text of spaces
  // only gives an empty string.
  size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

}  // namespace

Ranger::Ranger() : options_(std::make_shared<Options>()) {}

// The owner going away ends its download: a paused one would otherwise hold it for good.
Ranger::~Ranger() {
  // The handler is taken out under the lock and stopped outside it, so the wait below never holds
  // mutex_.
  std::shared_ptr<EntryHandler> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler = std::move(handler_);
  }
  if (!handler) return;
  handler->stop();
  if (!handler->waitEnded(TaskEndDeadline())) {
    OutputVerboseNoThrow(&handler->options(), "Download task still runs.\n");
  }
}

std::shared_ptr<EntryHandler> Ranger::currentHandler() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handler_;
}

std::shared_future<Result> Ranger::start(const std::string& url, const std::string& target_file_path,
                                         ResultFunctor result_functor, ProgressFunctor progress_functor,
                                         SpeedFunctor speed_functor) {
  // start_mutex_ keeps two starts from both passing the idle check before either publishes its
  // handler. mutex_ is held only for the short copies below.
  std::lock_guard<std::mutex> start_lock(start_mutex_);
  std::shared_ptr<EntryHandler> previous = currentHandler();
  if (previous && previous->state() != kDownloadIdle) return Refuse(ALREADY_DOWNLOADING, result_functor);
  if (url.empty()) return Refuse(INVALID_URL, result_functor);
  std::string full_path;
  if (!CheckTargetFilePath(target_file_path, full_path)) return Refuse(INVALID_TARGET_FILE_PATH, result_functor);
  // A stopped download still runs its end steps: it is waited for. One that does not end in time
  // still holds the files, and the start is refused.
  if (previous && !previous->waitEnded(TaskEndDeadline())) return Refuse(ALREADY_DOWNLOADING, result_functor);

  // Every refusal comes before any option is changed, so a refused start leaves the template as it
  // was.
  std::shared_ptr<Options> copy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    options_->url = TrimBlanks(url);
    options_->target_file_path = full_path;
    options_->result_functor = std::move(result_functor);
    options_->progress_functor = std::move(progress_functor);
    options_->speed_functor = std::move(speed_functor);
    // Each download works on its own copy, so an ending download never sees a later start's values.
    copy = std::make_shared<Options>(*options_);
    // The copied stop_event would be the template's shared event, which stays set while no
    // download runs. A fresh unset event gives this download its own.
    copy->stop_event = std::make_shared<Event>(false);
  }
  // The handler is built outside mutex_ and published afterwards; until then currentHandler still
  // returns the previous one.
  auto handler = std::make_shared<EntryHandler>(std::move(copy));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = handler;
  }
  return handler->start();
}

void Ranger::stop() {
  if (auto handler = currentHandler()) handler->stop();
}

void Ranger::pause() {
  if (auto handler = currentHandler()) handler->pause();
}

void Ranger::resume() {
  if (auto handler = currentHandler()) handler->resume();
}

bool Ranger::hasCurrentDownload() const { return currentHandler() != nullptr; }

int32_t Ranger::currentState() const {
  auto handler = currentHandler();
  return handler ? handler->state() : kDownloadIdle;
}

bool Ranger::currentHasSliceSet() const {
  auto handler = currentHandler();
  return handler && handler->hasSliceSet();
}

void Ranger::forcePause(bool paused) {
  if (auto handler = currentHandler()) handler->forcePause(paused);
}

bool Ranger::waitCurrent(std::chrono::milliseconds deadline) const {
  auto handler = currentHandler();
  return !handler || handler->waitEnded(deadline);
}

template <typename Fn>
bool Ranger::changeOptions(Fn&& fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Any state other than kDownloadIdle refuses the change. With no handler at all, the change is
  // always made.
  if (handler_ && handler_->state() != kDownloadIdle) return false;
  fn(*options_);
  return true;
}

bool Ranger::setThreadNum(int32_t thread_num) {
  // Checked before the lock: 101 is refused outright, while 0 or -5 is stored as 1.
  if (thread_num > 100) return false;
  return changeOptions([&](Options& o) { o.thread_num = thread_num < 1 ? 1 : thread_num; });
}
bool Ranger::setDiskCacheSize(int32_t bytes) {
  return changeOptions([&](Options& o) { o.disk_cache_size = bytes; });
}
bool Ranger::setMaxSpeed(int32_t bytes_per_second) {
  return changeOptions([&](Options& o) { o.max_speed = bytes_per_second; });
}
bool Ranger::setMinSpeed(int32_t bytes_per_second, int32_t duration_seconds) {
  return changeOptions([&](Options& o) {
    o.min_speed = bytes_per_second;
    o.min_speed_duration = duration_seconds;
  });
}
bool Ranger::setSlicePolicy(int32_t policy, int64_t value) {
  return changeOptions([&](Options& o) {
    o.slice_policy = policy;
    o.slice_policy_value = value;
  });
}
bool Ranger::setHashPolicy(int32_t policy) {
  return changeOptions([&](Options& o) { o.hash_policy = policy; });
}
bool Ranger::setHash(int32_t hash_type, const std::string& hash_value) {
  return changeOptions([&](Options& o) {
    o.hash_type = hash_type;
    o.hash_value = hash_value;
  });
}
bool Ranger::setContentMd5Check(bool check) {
  return changeOptions([&](Options& o) { o.content_md5_check = check; });
}
bool Ranger::setRedirectUrlCheck(bool check) {
  return changeOptions([&](Options& o) { o.redirect_url_check = check; });
}
bool Ranger::setUseHeadMethod(bool use_head) {
  return changeOptions([&](Options& o) { o.use_head_method = use_head; });
}
bool Ranger::setTmpFileExpiredTime(int32_t seconds) {
  return changeOptions([&](Options& o) { o.tmp_file_expired_time = seconds; });
}
bool Ranger::setFetchFileInfoRetry(int32_t retries) {
  return changeOptions([&](Options& o) { o.fetch_file_info_retry = retries; });
}
bool Ranger::setNetworkConnTimeout(int32_t milliseconds) {
  return changeOptions([&](Options& o) { o.network_conn_timeout = milliseconds; });
}
bool Ranger::setSliceMaxFailedTimes(int32_t times) {
  return changeOptions([&](Options& o) { o.slice_max_failed_times = times; });
}
bool Ranger::setUncompletedSliceSavePolicy(int32_t policy) {
  return changeOptions([&](Options& o) { o.uncompleted_slice_save_policy = policy; });
}
bool Ranger::setVerboseFunctor(VerboseFunctor functor) {
  return changeOptions([&](Options& o) { o.verbose_functor = std::move(functor); });
}
bool Ranger::setUserStopEvent(Event* event) {
  return changeOptions([&](Options& o) { o.user_stop_event = event; });
}
bool Ranger::setHttpHeaders(std::map<std::string, std::string> headers) {
  return changeOptions([&](Options& o) { o.http_headers = std::move(headers); });
}
bool Ranger::setProxy(const std::string& proxy) {
  return changeOptions([&](Options& o) { o.proxy = proxy; });
}
bool Ranger::setMaxFileSize(int64_t bytes) {
  // Every negative size is stored as -1, so -7 also means no bound.
  return changeOptions([&](Options& o) { o.max_file_size = bytes < 0 ? -1 : bytes; });
}

// The copy carries the template's stop_event, not the one of a running download.
Options Ranger::options() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return *options_;
}

}  // namespace ranger
