/*
 * Downloads one byte range of the file on an easy handle added to the download's multi handle.
 * start configures the handle for the part still missing (begin plus the bytes already written),
 * and curl's callbacks then feed the slice. The header callback records the status and
 * Content-Range. The body callback paces the transfer and passes data to onNewData, which checks
 * the response against the range once and writes through an optional cache borrowed from the slice
 * manager into the target file. stop removes the handle and, by status and save policy, keeps the
 * held bytes by flushing or discards them; section_ guards the cache and counters across these
 * calls.
 */
#include "src/common/ranger/slice.h"

#include <cinttypes>
#include <cstring>
#include <new>

#include "platform/net/transport.h"
#include "platform/text/ascii.h"
#include "src/common/ranger/connection_share.h"
#include "src/common/ranger/file_util.h"
#include "src/common/ranger/options.h"
#include "src/common/ranger/slice_manager.h"
#include "src/common/ranger/target_file.h"

namespace ranger {

namespace {

// Larger receive buffers mean fewer callbacks per byte.
constexpr long kReceiveBufferSize = 256 * 1024;

// "bytes a-b/total" (total may be "*"); false when the text does not parse.
bool ParseContentRange(const std::string& value, int64_t* first, int64_t* last, int64_t* total) {
  // Lowercased so "Bytes" or "BYTES" also match; the numbers start five characters after the word.
  std::string text = platform::text::AsciiToLower(value);
  size_t pos = text.find("bytes");
  if (pos == std::string::npos) return false;
  long long a = 0, b = 0;
  char total_text[32] = {0};
  if (std::sscanf(text.c_str() + pos + 5, " %lld-%lld/%31s", &a, &b, total_text) != 3) return false;
  if (a < 0 || b < a) return false;
  *first = a;
  *last = b;
  if (std::strcmp(total_text, "*") == 0) {
    *total = -1;
  } else {
    char* stop = nullptr;
    long long t = std::strtoll(total_text, &stop, 10);
    // The total must be a whole number past the last byte: "1000" with last 199 passes, but "199"
    // or "1000x" fail.
    if (stop == total_text || *stop != '\0' || t <= b) return false;
    *total = t;
  }
  return true;
}

}  // namespace

Slice::Slice(int32_t index, int64_t begin, int64_t end, int64_t capacity,
             std::shared_ptr<SliceManager> slice_manager)
    : index_(index), begin_(begin), end_(end), capacity_(capacity),
      slice_manager_(std::move(slice_manager)) {
  if (isCompleted()) status_.store(DOWNLOAD_COMPLETED);
}

Slice::~Slice() = default;

// A failed option is only logged and the start goes on; only the range option below fails the
// start.
#define RANGER_SLICE_SETOPT(option, value, text)                                              \
  do {                                                                                        \
    CURLcode rc_ = curl_easy_setopt(curl_.get(), option, value);                                    \
    if (rc_ != CURLE_OK)                                                                      \
      OutputVerbose(options, "curl_easy_setopt(curl_, " text ") failed, return: %ld.\n",      \
                    static_cast<long>(rc_));                                                  \
  } while (0)

Result Slice::start(CURLM* multi, int64_t cache_size, int64_t speed_cap) {
  if (!slice_manager_ || slice_manager_->options() == nullptr) return UNKNOWN_ERROR;
  const Options* options = slice_manager_->options();
  // section_ is recursive because freeDiskCacheBuffer, called with it held, locks it again.
  std::lock_guard<std::recursive_mutex> lock(section_);
  setStatus(DOWNLOADING);
  // A cache left from an earlier attempt goes back to the manager before a new one is taken.
  freeDiskCacheBuffer();
  if (cache_size > 0) {
    // The manager fills cache_capacity_, which is handed back with the buffer. When no buffer
    // comes, cache_size_ stays 0 and data goes straight to the file.
    cache_ = slice_manager_->takeCache(cache_size, &cache_capacity_);
    if (cache_) cache_size_ = cache_size;
  }

  curl_ = platform::net::NewCurlEasy();
  if (!curl_) {
    OutputVerbose(options, "curl_easy_init failed.\n");
    freeDiskCacheBuffer();
    setStatus(DOWNLOAD_FAILED);
    return INIT_CURL_FAILED;
  }
  // No connect bound of its own; a slow transfer ends at the download's minimum speed, if any.
  platform::net::Timeouts timeouts;
  // -1 means no minimum speed; otherwise the bound and its duration are passed on as the
  // transport's low-speed limit.
  if (options->min_speed != -1) {
    timeouts.low_speed_bytes = options->min_speed;
    timeouts.low_speed_seconds = options->min_speed_duration;
  }
  platform::net::ApplyTransportPolicy(curl_.get(), timeouts);
  // The download's share: the TLS session and idle connections of the slices before.
  share_ = slice_manager_->share();
  if (share_) share_->Attach(curl_.get());
  RANGER_SLICE_SETOPT(CURLOPT_VERBOSE, 0L, "CURLOPT_VERBOSE, 0L");
  const std::string& redirect_url = slice_manager_->redirectUrl();
  // A redirect target found earlier is requested directly instead of the configured URL.
  const std::string& url = redirect_url.empty() ? options->url : redirect_url;
  RANGER_SLICE_SETOPT(CURLOPT_URL, url.c_str(),
                      "CURLOPT_URL, (redirect_url.length() > 0 ? redirect_url.c_str() : url.c_str())");
  if (!options->proxy.empty()) {
    RANGER_SLICE_SETOPT(CURLOPT_PROXY, options->proxy.c_str(),
                        "CURLOPT_PROXY, slice_manager_->options()->proxy.c_str()");
  }
  RANGER_SLICE_SETOPT(CURLOPT_FOLLOWLOCATION, 1L, "CURLOPT_FOLLOWLOCATION, 1L");
  RANGER_SLICE_SETOPT(CURLOPT_NOPROGRESS, 1L, "CURLOPT_NOPROGRESS, 1L");
  // The same cap also drives the pacing in WriteBodyCallback.
  if (speed_cap > 0) {
    RANGER_SLICE_SETOPT(CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(speed_cap),
                        "CURLOPT_MAX_RECV_SPEED_LARGE, (curl_off_t)max_speed");
  }
  RANGER_SLICE_SETOPT(CURLOPT_FORBID_REUSE, 0L, "CURLOPT_FORBID_REUSE, 0L");
  RANGER_SLICE_SETOPT(CURLOPT_WRITEFUNCTION, &Slice::WriteBodyCallback,
                      "CURLOPT_WRITEFUNCTION, SliceWriteBodyCallback");
  RANGER_SLICE_SETOPT(CURLOPT_WRITEDATA, this, "CURLOPT_WRITEDATA, this");
  RANGER_SLICE_SETOPT(CURLOPT_HEADERFUNCTION, &Slice::WriteHeaderCallback,
                      "CURLOPT_HEADERFUNCTION, SliceWriteHeaderCallback");
  RANGER_SLICE_SETOPT(CURLOPT_HEADERDATA, this, "CURLOPT_HEADERDATA, this");
  // With FAILONERROR an HTTP error status ends the transfer instead of its body being written as
  // file data.
  RANGER_SLICE_SETOPT(CURLOPT_FAILONERROR, 1L, "CURLOPT_FAILONERROR, 1L");
  RANGER_SLICE_SETOPT(CURLOPT_BUFFERSIZE, kReceiveBufferSize, "CURLOPT_BUFFERSIZE, kReceiveBufferSize");
  header_chunk_.Clear();
  if (!options->http_headers.empty()) {
    // The header list lives in the slice because curl reads it during the transfer, not only while
    // the option is set.
    for (const auto& [name, value] : options->http_headers) header_chunk_.Append(name + ": " + value);
    RANGER_SLICE_SETOPT(CURLOPT_HTTPHEADER, header_chunk_.get(), "CURLOPT_HTTPHEADER, header_chunk_");
  }

  speed_cap_ = speed_cap > 0 ? speed_cap : 0;
  paced_bytes_ = 0;
  pace_start_ = std::chrono::steady_clock::now();
  held_ = false;
  // The request resumes after the bytes already written: a slice 1000-1999 holding 300 bytes asks
  // for 1300-1999.
  request_offset_ = begin_ + capacity();
  // Per-attempt response state is reset so a retry checks its own response.
  http_status_ = 0;
  content_range_.clear();
  response_checked_ = false;
  response_bad_ = false;
  exceeded_max_file_size_ = false;

  CURLcode rc;
  // A negative end means the range runs open to the end of the file, and is asked for with a
  // resume offset instead of a Range text.
  if (end_ < 0) {
    rc = curl_easy_setopt(curl_.get(), CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(request_offset_));
    OutputVerbose(options, "Slice<%d>, Range: %lld-INFINITE.\n", index_,
                  static_cast<long long>(request_offset_));
    if (rc != CURLE_OK) {
      OutputVerbose(options, "CURLOPT_RESUME_FROM_LARGE failed: %ld(%s).\n", static_cast<long>(rc),
                    curl_easy_strerror(rc));
    }
  } else {
    char range[64];
    std::snprintf(range, sizeof(range), "%lld-%lld", static_cast<long long>(request_offset_),
                  static_cast<long long>(end_));
    rc = curl_easy_setopt(curl_.get(), CURLOPT_RANGE, range);
    OutputVerbose(options, "Slice<%d>, Range: %s.\n", index_, range);
    if (rc != CURLE_OK) {
      OutputVerbose(options, "CURLOPT_RANGE failed: %ld(%s).\n", static_cast<long>(rc),
                    curl_easy_strerror(rc));
    }
  }
  if (rc != CURLE_OK) {
    curl_.reset();
    freeDiskCacheBuffer();
    setStatus(DOWNLOAD_FAILED);
    return SET_CURL_OPTION_FAILED;
  }

  CURLMcode mrc = curl_multi_add_handle(multi, curl_.get());
  if (mrc != CURLM_OK) {
    OutputVerbose(options, "curl_multi_add_handle failed: %ld(%s).\n", static_cast<long>(mrc),
                  curl_multi_strerror(mrc));
    curl_.reset();
    freeDiskCacheBuffer();
    setStatus(DOWNLOAD_FAILED);
    return ADD_CURL_HANDLE_FAILED;
  }
  return SUCCESSED;
}

#undef RANGER_SLICE_SETOPT

// The handle is removed first so no callback writes into the slice while it decides below whether
// to keep or drop its bytes.
Result Slice::stop(CURLM* multi) {
  const Options* options = slice_manager_ ? slice_manager_->options() : nullptr;
  if (curl_) {
    if (multi != nullptr) {
      CURLMcode mrc = curl_multi_remove_handle(multi, curl_.get());
      if (mrc != CURLM_OK && mrc != CURLM_CALL_MULTI_PERFORM) {
        OutputVerbose(options, "curl_multi_remove_handle failed: %ld(%s).\n", static_cast<long>(mrc),
                      curl_multi_strerror(mrc));
      }
    }
    curl_.reset();
    header_chunk_.Clear();
    share_.reset();
  }

  Result result = SUCCESSED;
  // Policy 0 drops the bytes of an unfinished or failed slice, policy 1 only those of a failed
  // one, and any other policy keeps both. Without options the policy counts as 0.
  int32_t policy = options ? options->uncompleted_slice_save_policy : 0;
  bool drop = false;
  switch (status()) {
    case NOT_STARTED:
    case SCHEDULED:
    case DOWNLOAD_COMPLETED:
    case OPEN_END_FINISHED:  // a cleanly finished transfer keeps its data
      break;
    case DOWNLOADING:
      drop = policy == 0;
      break;
    case DOWNLOAD_FAILED:
      drop = policy == 0 || policy == 1;
      break;
  }
  if (drop) {
    std::lock_guard<std::recursive_mutex> lock(section_);
    // With capacity_ at zero, the next start requests the slice from its beginning, and the cached
    // bytes are discarded unwritten.
    capacity_.store(0);
    buffer_size_.store(0);
  } else if (!flushToDisk()) {
    result = FLUSH_TMP_FILE_FAILED;
  }
  freeDiskCacheBuffer();
  return result;
}

bool Slice::writeAtEnd(const char* data, int64_t size, int64_t* written) {
  TargetFile* file = slice_manager_->targetFile();
  // The write goes to the slice's current end, and capacity_ advances by what was written even on
  // a short write, so the next offset follows the data on disk.
  int64_t n = file ? file->write(begin_ + capacity(), data, size) : 0;
  capacity_.fetch_add(n);
  if (written != nullptr) *written = n;
  return n == size;
}

bool Slice::flushToDisk() {
  std::lock_guard<std::recursive_mutex> lock(section_);
  if (!cache_ || cache_size_ <= 0) return true;
  int64_t n = buffer_size_.load();
  if (n <= 0) return true;
  int64_t written = 0;
  bool ok = slice_manager_->targetFile() != nullptr && writeAtEnd(cache_.get(), n, &written);
  // The cache is emptied even after a failed write: the bytes written count in capacity_, and the
  // rest are lost.
  buffer_size_.store(0);
  if (!ok) {
    OutputVerbose(slice_manager_->options(), "Slice[%d] flush to disk failed: %lld/%lld.\n", index_,
                  static_cast<long long>(written), static_cast<long long>(n));
  }
  return ok;
}

bool Slice::checkResponse() {
  int64_t file_size = slice_manager_->fileSize();
  // A 206 must match the request exactly: its first byte is the request offset, its last byte is
  // end_ (or the file's last byte for an open range), and any total it gives equals the known file
  // size.
  if (http_status_ == 206) {
    int64_t first = 0, last = 0, total = 0;
    if (!ParseContentRange(content_range_, &first, &last, &total)) return false;
    if (first != request_offset_) return false;
    if (end_ >= 0 && last != end_) return false;
    if (end_ < 0 && file_size >= 0 && last != file_size - 1) return false;
    if (total >= 0 && file_size >= 0 && total != file_size) return false;
    return true;
  }
  if (http_status_ == 200) {
    // A whole body only fits a request from the first byte for the whole file.
    if (request_offset_ != 0 || (end_ >= 0 && (file_size < 0 || end_ != file_size - 1))) {
      // range_ignored_ marks a server that answered a range request with the whole body. Any
      // status other than 200 or 206 fails below.
      range_ignored_ = true;
      return false;
    }
    return true;
  }
  return false;
}

bool Slice::onNewData(const char* data, size_t size) {
  // Empty input is accepted without locking or checking the response.
  if (data == nullptr || size == 0) return true;
  std::lock_guard<std::recursive_mutex> lock(section_);
  const Options* options = slice_manager_->options();
  if (slice_manager_->targetFile() == nullptr) return false;
  // The response is checked on the first body data only, when its headers are complete.
  if (!response_checked_) {
    if (!checkResponse()) {
      response_bad_ = true;
      OutputVerbose(options, "Slice<%d> response does not match its range: %ld, Content-Range: %s.\n",
                    index_, http_status_, content_range_.c_str());
      return false;
    }
    response_checked_ = true;
  }
  int64_t file_size = slice_manager_->fileSize();
  // limit is the slice's length. A slice 1000-1999 allows 1000 bytes, and an open slice starting
  // at 4000 in a 5000-byte file also allows 1000; with an unknown size there is no limit.
  int64_t limit = end_ >= 0 ? end_ - begin_ + 1 : (file_size >= 0 ? file_size - begin_ : -1);
  int64_t length = static_cast<int64_t>(size);
  if (limit >= 0 && downloaded() + length > limit) {
    response_bad_ = true;
    OutputVerbose(options, "Slice<%d> received more than its range.\n", index_);
    return false;
  }
  // A body of unknown size ends at the most bytes the file may have.
  if (limit < 0 && options->max_file_size >= 0 && begin_ + downloaded() + length > options->max_file_size) {
    // With max_file_size 1000 and begin 0, 600 bytes held plus a 500-byte chunk fail here.
    exceeded_max_file_size_ = true;
    OutputVerbose(options, "Slice<%d> received more than the file may have: %lld.\n", index_,
                  static_cast<long long>(options->max_file_size));
    return false;
  }

  // Without a cache, each chunk goes straight to the file.
  if (!cache_ || cache_size_ <= 0) return writeAtEnd(data, length, nullptr);

  int64_t cached = buffer_size_.load();
  // With a 100-byte cache holding 80, a 20-byte chunk is appended. A 30-byte chunk writes the 80
  // first and is then cached alone, and a 150-byte chunk writes the 80 and then goes directly to
  // the file.
  if (cache_size_ - cached >= length) {
    std::memcpy(cache_.get() + cached, data, size);
    buffer_size_.store(cached + length);
    return true;
  }
  if (cached > 0) {
    bool ok = writeAtEnd(cache_.get(), cached, nullptr);
    buffer_size_.store(0);
    if (!ok) return false;
  }
  if (length <= cache_size_) {
    std::memcpy(cache_.get(), data, size);
    buffer_size_.store(length);
    return true;
  }
  int64_t written = 0;
  if (!writeAtEnd(data, length, &written)) {
    OutputVerbose(options, "Warning: only write a part of buffer to file: %lld/%lld.\n",
                  static_cast<long long>(written), static_cast<long long>(length));
    return false;
  }
  return true;
}

void Slice::freeDiskCacheBuffer() {
  std::lock_guard<std::recursive_mutex> lock(section_);
  // The buffer is returned to the manager with the capacity it was taken with.
  if (cache_ && slice_manager_) slice_manager_->returnCache(std::move(cache_), cache_capacity_);
  cache_.reset();
  cache_capacity_ = 0;
  cache_size_ = 0;
  buffer_size_.store(0);
}

size_t Slice::WriteBodyCallback(char* data, size_t size, size_t count, void* user) {
  auto* slice = static_cast<Slice*>(user);
  size_t total = size * count;
  if (slice->speed_cap_ > 0) {
    // Pacing: the bytes passed so far set the earliest time for the next chunk. At a cap of 100000
    // bytes per second, 50000 bytes since pace_start_ make the next chunk due 500 ms after it, and
    // before then the transfer pauses.
    auto due = slice->pace_start_ + std::chrono::microseconds(slice->paced_bytes_ * 1000000 / slice->speed_cap_);
    if (std::chrono::steady_clock::now() < due) {
      slice->held_ = true;
      slice->resume_at_ = due;
      // A paused chunk is not consumed: curl delivers it again once resumeIfDue unpauses the
      // handle, and only then is it counted.
      return CURL_WRITEFUNC_PAUSE;
    }
    slice->paced_bytes_ += static_cast<int64_t>(total);
  }
  // Returning 0 instead of the byte count makes curl abort the transfer with a write error.
  return slice->onNewData(data, total) ? total : 0;
}

// The return value says whether the slice is still held. Unpausing may make curl call the body
// callback at once and pause again, which held_ after the call reports.
bool Slice::resumeIfDue(std::chrono::steady_clock::time_point now) {
  if (!held_ || !curl_) return false;
  if (now < resume_at_) return true;
  held_ = false;
  curl_easy_pause(curl_.get(), CURLPAUSE_CONT);
  return held_;
}

size_t Slice::WriteHeaderCallback(char* data, size_t size, size_t count, void* user) {
  auto* slice = static_cast<Slice*>(user);
  size_t total = size * count;
  std::string line(data, total);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.compare(0, 5, "HTTP/") == 0) {
    // A new response of a redirect chain: forget what the previous one said.
    size_t space = line.find(' ');
    // "HTTP/1.1 206 Partial Content" gives 206, and a status line without a space gives 0.
    slice->http_status_ = space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
    slice->content_range_.clear();
    return total;
  }
  size_t colon = line.find(':');
  // Header names compare without case, and the value is everything after the colon minus leading
  // blanks.
  if (colon != std::string::npos && platform::text::EqualsNoCaseAscii(line.substr(0, colon), "content-range")) {
    size_t start = line.find_first_not_of(" \t", colon + 1);
    slice->content_range_ = start == std::string::npos ? std::string() : line.substr(start);
  }
  return total;
}

}  // namespace ranger
