// One byte range of a download, fetched by its own transfer on the download's multi handle,
// with its own memory cache in front of the temporary file.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/net/curl_handles.h"
#include "src/common/ranger/result.h"

namespace ranger {

class ConnectionShare;
class SliceManager;

class Slice {
 public:
  enum Status : int32_t {
    NOT_STARTED = 0,
    SCHEDULED = 1,
    DOWNLOADING = 2,
    DOWNLOAD_FAILED = 3,
    DOWNLOAD_COMPLETED = 4,
    OPEN_END_FINISHED = 5,
  };

  // end -1 is an open range (to the end of the file). A full closed range is complete at once.
  Slice(int32_t index, int64_t begin, int64_t end, int64_t capacity,
        std::shared_ptr<SliceManager> slice_manager);
  ~Slice();
  Slice(const Slice&) = delete;
  Slice& operator=(const Slice&) = delete;

  // Starts the transfer of the missing part of the range; speed_cap <= 0 means none.
  Result start(CURLM* multi, int64_t cache_size, int64_t speed_cap);
  // Ends the transfer (taking it off `multi` when given) and keeps or drops its data.
  Result stop(CURLM* multi);
  bool flushToDisk();
  bool onNewData(const char* data, size_t size);
  void freeDiskCacheBuffer();

  int32_t index() const { return index_; }
  int64_t begin() const { return begin_; }
  int64_t end() const { return end_; }
  int64_t capacity() const { return capacity_.load(); }      // bytes on disk
  int64_t bufferSize() const { return buffer_size_.load(); }  // bytes in cache
  int64_t cacheSize() const { return cache_size_; }
  int64_t downloaded() const { return capacity() + bufferSize(); }
  bool isCompleted() const { return end_ >= 0 && end_ - begin_ + 1 == downloaded(); }
  Status status() const { return status_.load(); }
  void setStatus(Status status) { status_.store(status); }
  int32_t failedTimes() const { return failed_times_; }
  void setFailedTimes(int32_t times) { failed_times_ = times; }
  CURL* curl() const { return curl_.get(); }
  // False once the server answered with something other than the range asked for.
  bool responseOk() const { return !response_bad_; }
  // True once the server sent the whole file (200) where a part of it was asked for.
  bool rangeIgnored() const { return range_ignored_; }
  // True once a body of unknown size grew past the download's max_file_size.
  bool exceededMaxFileSize() const { return exceeded_max_file_size_; }
  // With a speed cap, a transfer ahead of its schedule is paused; this lets it go on once due.
  // Returns true while it stays held.
  bool resumeIfDue(std::chrono::steady_clock::time_point now);

 private:
  static size_t WriteBodyCallback(char* data, size_t size, size_t count, void* user);
  static size_t WriteHeaderCallback(char* data, size_t size, size_t count, void* user);
  bool checkResponse();
  // Writes `size` bytes at begin + bytes on disk and counts them; true when all were written.
  bool writeAtEnd(const char* data, int64_t size, int64_t* written);

  const int32_t index_;
  const int64_t begin_;
  const int64_t end_;
  std::atomic<int64_t> capacity_;
  // In this order, so the handle goes before its header list and the share it uses.
  std::shared_ptr<ConnectionShare> share_;
  platform::net::CurlHeaderList header_chunk_;
  platform::net::CurlEasy curl_;
  int64_t cache_size_ = 0;
  std::atomic<int64_t> buffer_size_{0};
  std::unique_ptr<char[]> cache_;
  int64_t cache_capacity_ = 0;  // real size of the block, at least cache_size_
  std::atomic<Status> status_{NOT_STARTED};
  int32_t failed_times_ = 0;
  std::shared_ptr<SliceManager> slice_manager_;
  std::recursive_mutex section_;

  // Checks of the current response (reset at every status line of a redirect chain).
  int64_t request_offset_ = 0;
  long http_status_ = 0;
  std::string content_range_;
  bool response_checked_ = false;
  bool response_bad_ = false;
  bool range_ignored_ = false;
  bool exceeded_max_file_size_ = false;

  // Pacing under a speed cap: libcurl's own limit lets bursts of many MiB through on fast links.
  int64_t speed_cap_ = 0;
  int64_t paced_bytes_ = 0;
  std::chrono::steady_clock::time_point pace_start_;
  std::chrono::steady_clock::time_point resume_at_;
  bool held_ = false;
};

}  // namespace ranger
