// The slice set of one download: the plan, reuse of an interrupted download through the index
// file, the end checks and the final rename.
//
// Files beside the target: "<target>.ranger" (the temporary file, full size, each slice writes at
// its own offset) and "<target>.rgindex" (a 29-byte tag followed by compact JSON of the slices).
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/common/ranger/options.h"
#include "src/common/ranger/result.h"
#include "src/common/ranger/slice.h"
#include "src/common/ranger/target_file.h"

namespace ranger {

inline constexpr char kIndexFileTag[] = "RANGER:SLICED-FILE-FETCH(2.0)";
inline constexpr size_t kIndexFileTagSize = sizeof(kIndexFileTag) - 1;  // 29
// An index file past this size is not read (a download starts afresh).
inline constexpr size_t kIndexFileMaxSize = 64u << 20;
inline constexpr int64_t kAutoSliceThreshold = 15728640;               // 15 MiB
inline constexpr int64_t kAutoSliceSize = 10485760;                    // 10 MiB

class ConnectionShare;

class SliceManager : public std::enable_shared_from_this<SliceManager> {
 public:
  SliceManager(std::shared_ptr<const Options> options, std::string redirect_url);
  ~SliceManager();
  SliceManager(const SliceManager&) = delete;
  SliceManager& operator=(const SliceManager&) = delete;

  // SUCCESSED when an earlier download of the same file can go on; any other value: start
  // afresh, unless `unreadable_now` comes back set: the earlier download's index or partial file
  // is there but could not be read now (a shortage of descriptors, an I/O error), and the attempt
  // fails with that result (OPEN_INDEX_FILE_FAILED, OPEN_TMP_FILE_FAILED), both files kept.
  Result loadExistSlice(int64_t file_size, const std::string& content_md5, bool* unreadable_now = nullptr);
  // Makes the temporary file and a fresh plan.
  Result makeSlices(bool accept_ranges);
  Result checkAllSliceCompleted(bool verify);
  Result finishDownload(bool verify, CURLM* multi);
  bool flushAllSlices();
  bool updateIndexFile();
  // Safe from any thread (the progress and speed tasks).
  int64_t getTotalDownloaded() const;
  void dumpSlice() const;
  // Ends the download's use of the slices and the temporary file (breaks the reference cycle).
  void release();

  void setFileSize(int64_t size) { file_size_.store(size); }
  int64_t fileSize() const { return file_size_.load(); }
  void setContentMd5(const std::string& md5) { content_md5_ = md5; }
  const std::string& contentMd5() const { return content_md5_; }
  const std::string& redirectUrl() const { return redirect_url_; }
  const std::string& indexFilePath() const { return index_file_path_; }
  std::string tmpFilePath() const;
  const Options* options() const { return options_.get(); }
  // The download's libcurl share, for the slices' handles (may be null).
  void setShare(std::shared_ptr<ConnectionShare> share) { share_ = std::move(share); }
  const std::shared_ptr<ConnectionShare>& share() const { return share_; }
  TargetFile* targetFile() const { return target_file_.get(); }
  // The slice list, for the download task only (the one thread that changes it).
  std::vector<std::shared_ptr<Slice>>& slices() { return slices_; }

  // Memory caches are recycled between the slices of a download, so that later slices neither
  // fault in fresh pages nor fragment the heap. `capacity` receives the block's real size.
  std::unique_ptr<char[]> takeCache(int64_t size, int64_t* capacity);
  void returnCache(std::unique_ptr<char[]> cache, int64_t capacity);
  // Cache bytes of the slices now transferring.
  int64_t liveCacheSize() const;

 private:
  std::string makeIndexFilePath() const;
  Result checkDigest();

  std::string redirect_url_;
  std::atomic<int64_t> file_size_{-1};
  std::string content_md5_;
  std::string index_file_path_;
  // Changed on the download task only, under slices_mutex_; other threads read it under the lock.
  mutable std::mutex slices_mutex_;
  std::vector<std::shared_ptr<Slice>> slices_;
  std::shared_ptr<TargetFile> target_file_;
  std::shared_ptr<const Options> options_;
  std::shared_ptr<ConnectionShare> share_;
  std::mutex cache_pool_mutex_;
  std::vector<std::pair<std::unique_ptr<char[]>, int64_t>> cache_pool_;
  int64_t cache_total_ = 0;  // bytes of every block made, in use or pooled
};

}  // namespace ranger
