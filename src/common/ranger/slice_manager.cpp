/*
 * Runs the slice set of one download: it plans fresh byte ranges or rebuilds them from the index
 * file beside the target, then saves that index, checks totals and digests at the end, and renames
 * the temporary file onto the target. loadExistSlice or makeSlices must run first, because both
 * set slices_ and target_file_, which every later method reads. Slices hold a shared_ptr back to
 * the manager, so release() is what ends their lifetime. Memory caches for the slices come from a
 * small pool kept here, whose size is bounded by the download's disk_cache_size.
 */
#include "src/common/ranger/slice_manager.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <sstream>
#include <system_error>

#include "platform/files/no_follow_file.h"
#include "platform/files/open_file.h"
#include "platform/files/remove.h"
#include "platform/files/replace_file.h"
#include "platform/text/ascii.h"
#include "src/common/base/json_reader.h"
#include "src/common/ranger/file_hash.h"
#include "src/common/ranger/file_util.h"

namespace ranger {

namespace files = platform::files;

namespace {

// Wall-clock seconds since the epoch; stored as update_time and compared with it for expiry, so
// both sides use the same clock.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Called only inside try blocks, whose catch turns any failed read of the key into
// INVALID_INDEX_FORMAT.
int64_t IntegerKey(const nlohmann::json& object, const char* name) {
  return base::JsonInteger<int64_t>(base::JsonRequired(object, name), name);
}

std::string StringKey(const nlohmann::json& object, const char* name) {
  return base::JsonString(base::JsonRequired(object, name), name);
}

}  // namespace

// The index path is fixed here, once; with no options or an empty target path it stays empty, and
// then loading or saving the index fails.
SliceManager::SliceManager(std::shared_ptr<const Options> options, std::string redirect_url)
    : redirect_url_(std::move(redirect_url)), options_(std::move(options)) {
  index_file_path_ = makeIndexFilePath();
}

SliceManager::~SliceManager() = default;

// Puts "<name>.rgindex" in the target's directory, adding a slash only when the directory lacks
// one; with no directory the bare name is used, relative to the working directory.
std::string SliceManager::makeIndexFilePath() const {
  if (!options_ || options_->target_file_path.empty()) return std::string();
  const std::string& target = options_->target_file_path;
  std::string dir = GetDirectory(target);
  size_t slash = target.find_last_of('/');
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (dir.empty()) return name + ".rgindex";
  if (dir.back() != '/') dir.push_back('/');
  return dir + name + ".rgindex";
}

std::string SliceManager::tmpFilePath() const {
  return options_ ? options_->target_file_path + ".ranger" : std::string();
}

// Checks run from cheapest to costliest: read the index, check the tag, parse the JSON, then
// expiry, size, md5 and the temp path, then open the temp file, check its size, the URL and the
// redirect, and last the slices. The first mismatch returns its own Result. slices_ and
// target_file_ change only once every check has passed.
Result SliceManager::loadExistSlice(int64_t file_size, const std::string& content_md5, bool* unreadable_now) {
  const Options* options = options_.get();
  if (unreadable_now != nullptr) *unreadable_now = false;
  // The earlier download is there but cannot be read now (a shortage of descriptors, an I/O
  // error): this attempt fails, and its index and partial file stay for the next one.
  const auto keep_for_next_attempt = [&](Result result, const char* what, const std::error_code& error) {
    OutputVerbose(options, "%s cannot be read now (%s): the download is kept for the next attempt.\n", what,
                  error.message().c_str());
    if (unreadable_now != nullptr) *unreadable_now = true;
    return result;
  };
  // The index is read only from a regular file that no other name reaches, never through a link.
  // Anything else under its name (a link, a hard link to a file elsewhere, a folder, a FIFO) goes,
  // as a name only: the download starts afresh.
  std::string data;
  if (index_file_path_.empty()) return OPEN_INDEX_FILE_FAILED;
  std::error_code read_error;
  // Four outcomes: a missing file is a plain miss, an oversized one is a bad format, a wrong kind
  // of entry is removed, and any other read error keeps both files.
  if (!files::ReadSoleFile(index_file_path_, kIndexFileMaxSize, &data, &read_error)) {
    if (read_error == std::errc::no_such_file_or_directory) return OPEN_INDEX_FILE_FAILED;
    if (read_error == std::errc::file_too_large) {
      // No index of ours is that large; the next save replaces it.
      OutputVerbose(options, "Load exist slice exception: %s.\n", read_error.message().c_str());
      return INVALID_INDEX_FORMAT;
    }
    if (!files::IsWrongKindOfEntry(read_error)) {
      return keep_for_next_attempt(OPEN_INDEX_FILE_FAILED, "Index file", read_error);
    }
    OutputVerbose(options, "Index file unusable (%s), removed.\n", read_error.message().c_str());
    // RemoveTree, since the entry under the name may be a folder.
    files::RemoveTree(index_file_path_);
    return OPEN_INDEX_FILE_FAILED;
  }
  if (data.size() < kIndexFileTagSize || std::memcmp(data.data(), kIndexFileTag, kIndexFileTagSize) != 0) {
    return INVALID_INDEX_FORMAT;
  }
  // The JSON follows the 29-byte tag and ends at the first NUL byte, if there is one.
  std::string text = data.substr(kIndexFileTagSize);
  size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);

  nlohmann::json index;
  std::string stored_tmp_path, stored_url, stored_redirect, stored_md5;
  int64_t stored_size = 0, update_time = 0;
  try {
    index = base::ParseJson(text);
    base::JsonObject(index, "index");
    update_time = IntegerKey(index, "update_time");
    stored_size = IntegerKey(index, "file_size");
    stored_md5 = StringKey(index, "content_md5");
    stored_tmp_path = StringKey(index, "target_tmp_file_path");
    stored_url = StringKey(index, "url");
    stored_redirect = StringKey(index, "redirect_url");
    // Only the slices array's presence and type are checked here; its items are checked in the
    // loop below.
    base::JsonArray(base::JsonRequired(index, "slices"), "slices");
  } catch (const std::exception& e) {
    OutputVerbose(options, "Load exist slice exception: %s.\n", e.what());
    return INVALID_INDEX_FORMAT;
  }

  // A negative tmp_file_expired_time turns expiry off. For example, with 3600 an index saved 4000
  // s ago is expired.
  if (options->tmp_file_expired_time >= 0 && NowSeconds() - update_time > options->tmp_file_expired_time) {
    return TMP_FILE_EXPIRED;
  }
  if (stored_size != file_size) {
    OutputVerbose(options, "File size has changed, tmp file expired: %lld -> %lld.\n",
                  static_cast<long long>(stored_size), static_cast<long long>(file_size));
    return TMP_FILE_EXPIRED;
  }
  if (options->content_md5_check &&
      NormalizeContentMd5(stored_md5) != NormalizeContentMd5(content_md5)) {
    OutputVerbose(options, "Content md5 has changed, tmp file expired: %s -> %s.\n", stored_md5.c_str(),
                  content_md5.c_str());
    return TMP_FILE_EXPIRED;
  }
  // The temporary file is always the one beside the target; an index naming any other file is
  // not trusted.
  const std::string tmp_path = tmpFilePath();
  // An empty stored path is refused as well, even though updateIndexFile writes one when there was
  // no target file.
  if (stored_tmp_path.empty() || stored_tmp_path != tmp_path) return TMP_FILE_CANNOT_RW;

  auto target = std::make_shared<TargetFile>(tmp_path);
  std::error_code open_error;
  if (!target->open(&open_error)) {
    // Nothing there, or no file of ours under the name (the fresh plan removes it): afresh.
    if (open_error == std::errc::no_such_file_or_directory || files::IsWrongKindOfEntry(open_error)) {
      return TMP_FILE_CANNOT_RW;
    }
    return keep_for_next_attempt(OPEN_TMP_FILE_FAILED, "Temp file", open_error);
  }
  // The temp file was made at full size by makeSlices, so any other length means it does not
  // belong to this plan.
  if (target->size() != file_size) return TMP_FILE_SIZE_ERROR;
  if (stored_url != options->url) return URL_DIFFERENT;
  // The redirect URL is compared only when redirect_url_check is set; the plain URL is always
  // compared.
  if (options->redirect_url_check && stored_redirect != redirect_url_) return REDIRECT_URL_DIFFERENT;

  std::vector<std::shared_ptr<Slice>> loaded;
  try {
    int64_t expected_begin = 0;
    // Example: with file_size 100, the slices [0,49] capacity 50 and [50,99] capacity 10 pass, and
    // expected_begin ends at 100. A gap, an overlap, an end past 99 or a capacity above the
    // range's length throws.
    for (const nlohmann::json& item : index.at("slices")) {
      int64_t capacity = IntegerKey(item, "capacity");
      int64_t end = IntegerKey(item, "end");
      int64_t begin = IntegerKey(item, "begin");
      // The slice index is read with JsonNumber as an int32_t, while the other keys go through
      // IntegerKey.
      const int32_t slice_index = base::JsonNumber<int32_t>(base::JsonRequired(item, "index"), "index");
      // The slices must cover the file exactly, in order, each holding at most its range.
      if (begin != expected_begin || end < begin || end >= file_size || capacity < 0 ||
          capacity > end - begin + 1) {
        throw std::runtime_error("slice out of range");
      }
      expected_begin = end + 1;
      loaded.push_back(std::make_shared<Slice>(slice_index, begin, end, capacity, shared_from_this()));
    }
    if (expected_begin != file_size) throw std::runtime_error("slices do not cover the file");
  } catch (const std::exception& e) {
    OutputVerbose(options, "Load exist slice exception: %s.\n", e.what());
    return INVALID_INDEX_FORMAT;
  }

  {
    std::lock_guard<std::mutex> lock(slices_mutex_);
    slices_ = std::move(loaded);
  }
  // The opened target is kept only now, so a failed check above leaves target_file_ as it was.
  target_file_ = std::move(target);
  setFileSize(file_size);
  content_md5_ = content_md5;
  OutputVerbose(options, "Load exist slice success.\n");
  dumpSlice();
  return SUCCESSED;
}

// Clears the slices and the target first, so a failure to create the file leaves the manager with
// neither.
Result SliceManager::makeSlices(bool accept_ranges) {
  const Options* options = options_.get();
  {
    std::lock_guard<std::mutex> lock(slices_mutex_);
    slices_.clear();
  }
  target_file_.reset();
  auto target = std::make_shared<TargetFile>(tmpFilePath());
  {
    std::lock_guard<std::recursive_mutex> lock(target->mutex());
    // An unknown size (-1) creates an empty file; the single open-range slice below then grows it.
    int64_t size = fileSize() < 0 ? 0 : fileSize();
    std::error_code error;
    if (!CreateFixedSizeFile(target->path(), size, &error) || !target->open(&error)) {
      OutputVerbose(options, "Create target file failed, GLE: %d.\n", error.value());
      OutputVerbose(options, "%s: %s.\n", target->path().c_str(), error.message().c_str());
      return CREATE_TARGET_FILE_FAILED;
    }
  }
  target_file_ = target;

  const int64_t size = fileSize();
  std::vector<std::shared_ptr<Slice>> planned;
  if (size > 0 && accept_ranges) {
    int64_t slice_size = 0;
    bool plan = true;
    switch (options->slice_policy) {
      case 0:
        // Policy 0: a file of at most 15 MiB is one slice, and a larger one is cut into 10 MiB
        // pieces. For example, 25 MiB gives [0,10485759], [10485760,20971519] and
        // [20971520,26214399].
        slice_size = static_cast<float>(size) <= static_cast<float>(kAutoSliceThreshold) ? size : kAutoSliceSize;
        break;
      case 1:
        slice_size = options->slice_policy_value;
        break;
      case 2:
        if (options->slice_policy_value > 0) {
          // Policy 2: value parts of size/value bytes. For example, size 10 and value 3 give a
          // slice size of 3. A value above the size gives 0, and then no slice is planned.
          slice_size = size / options->slice_policy_value;
        } else {
          plan = false;
        }
        break;
      default:
        plan = false;
    }
    if (plan && slice_size > 0) {
      int64_t begin = 0;
      for (int32_t index = 1;; ++index) {
        // The last piece is clipped to the file's end, so it may be shorter than slice_size.
        int64_t end = std::min(begin + slice_size - 1, size - 1);
        // Under policy 2 the value-th slice takes the remainder: for size 10 and value 3 the
        // slices are [0,2], [3,5] and [6,9].
        if (options->slice_policy == 2 && index == options->slice_policy_value) end = size - 1;
        planned.push_back(std::make_shared<Slice>(index, begin, end, 0, shared_from_this()));
        // Planned slices are numbered from 1; the single open-range slice below gets index 0.
        if (end == size - 1) break;
        begin = end + 1;
      }
    }
  } else {
    // An unknown or zero size, or a server without range support, gets one open range (end -1)
    // from byte 0.
    planned.push_back(std::make_shared<Slice>(0, 0, -1, 0, shared_from_this()));
  }
  {
    std::lock_guard<std::mutex> lock(slices_mutex_);
    slices_ = std::move(planned);
  }
  dumpSlice();
  return SUCCESSED;
}

// With no hash_value, type 0 is used and compared with the server's content MD5, as the log text
// says. A given hash_value needs the open target file, or the result is NOT_CLEARLY_RESULT.
Result SliceManager::checkDigest() {
  const Options* options = options_.get();
  const bool by_hash_value = !options->hash_value.empty();
  const int hash_type = by_hash_value ? options->hash_type : 0;
  if (by_hash_value && !target_file_) return NOT_CLEARLY_RESULT;
  OutputVerbose(options, by_hash_value ? "Start calculate temp file hash.\n" : "Start calculate temp file md5.\n");
  std::string digest;
  Result result;
  if (target_file_) {
    std::lock_guard<std::recursive_mutex> lock(target_file_->mutex());
    if (target_file_->stream() != nullptr) {
      result = CalcFileHash(hash_type, target_file_->stream(), options, digest);
      // Hashing moved the shared stream, so later writers must seek again before they write.
      target_file_->invalidatePosition();
    } else {
      result = CalcFileHash(hash_type, target_file_->path(), options, digest);
    }
  } else {
    result = CalcFileHash(hash_type, tmpFilePath(), options, digest);
  }
  if (result != SUCCESSED) {
    OutputVerbose(options, by_hash_value ? "Calculate temp file hash failed.\n" : "Calculate temp file md5 failed.\n");
    return CALCULATE_HASH_FAILED;
  }
  OutputVerbose(options, by_hash_value ? "Temp file hash: %s.\n" : "Temp file md5: %s.\n", digest.c_str());
  // A given hash is compared without regard to case; the MD5 is compared with the normalized
  // content_md5_ exactly.
  bool equal = by_hash_value ? platform::text::EqualsNoCaseAscii(digest, options->hash_value)
                             : digest == NormalizeContentMd5(content_md5_);
  if (equal) {
    OutputVerbose(options, "Hash check passed.\n");
    return SUCCESSED;
  }
  OutputVerbose(options, "Hash check not pass.\n");
  return HASH_VERIFY_NOT_PASS;
}

Result SliceManager::checkAllSliceCompleted(bool verify) {
  const Options* options = options_.get();
  const int64_t size = fileSize();
  // The digest is checked only when verifying and an expected value is known. hash_policy 0 checks
  // always; hash_policy 1 checks only when the size is unknown and the byte count cannot tell.
  bool expected_known = !options->hash_value.empty() || (!content_md5_.empty() && options->content_md5_check);
  bool check = verify && expected_known &&
               (options->hash_policy == 0 || (options->hash_policy == 1 && size < 0));
  Result result;
  if (size >= 0) {
    int64_t total = 0;
    for (const auto& slice : slices_) total += slice->downloaded();
    // Downloaded bytes count both disk and cache, so a slice's unflushed data still counts toward
    // the total.
    if (total != size) {
      OutputVerbose(options, "Slices total size(%lld) not qualified(%lld).\n", static_cast<long long>(total),
                    static_cast<long long>(size));
      return SLICE_DOWNLOAD_FAILED;
    }
    result = SUCCESSED;
  } else {
    // With an unknown size the count proves nothing; a digest check may still turn this into
    // SUCCESSED.
    result = NOT_CLEARLY_RESULT;
  }
  if (!check) return result;
  return checkDigest();
}

Result SliceManager::finishDownload(bool verify, CURLM* multi) {
  const Options* options = options_.get();
  OutputVerbose(options, "Start flushing cache to disk.\n");
  Result stop_result = SUCCESSED;
  // Every slice is stopped even after one fails; the last failing result is the one returned.
  for (const auto& slice : slices_) {
    Result r = slice->stop(multi);
    if (r != SUCCESSED) stop_result = r;
  }
  // The index is saved before any early return, so a failed stop or check can be resumed later
  // from the saved capacities.
  if (!updateIndexFile()) OutputVerbose(options, "Flush index file failed.\n");
  if (stop_result != SUCCESSED) return stop_result;
  if (verify) {
    Result r = checkAllSliceCompleted(true);
    if (r == HASH_VERIFY_NOT_PASS) {
      // The data is known to be wrong: never let a later start rename it unchecked.
      if (target_file_) target_file_->close();
      files::RemoveFile(tmpFilePath());
      files::RemoveFile(index_file_path_);
    }
    if (r != SUCCESSED) return r;
  }
  // Without a target file there is nothing to rename; the 0 stands where an error code would be
  // logged.
  if (!target_file_) {
    OutputVerbose(options, "Rename file failed, GLE: %u, %s => %s.\n", 0u, tmpFilePath().c_str(),
                  options->target_file_path.c_str());
    return RENAME_TMP_FILE_FAILED;
  }
  std::string error;
  if (!target_file_->renameTo(options->target_file_path, &error)) {
    OutputVerbose(options, "Rename file failed, GLE: %u, %s => %s.\n", static_cast<unsigned>(errno),
                  target_file_->path().c_str(), options->target_file_path.c_str());
    return RENAME_TMP_FILE_FAILED;
  }
  // Removing the index only after a successful rename means a crash before it leaves an index
  // whose temp file is gone; the next load then falls back to a fresh start.
  if (index_file_path_.empty() || !files::RemoveFile(index_file_path_)) {
    OutputVerbose(options, "Remove index file failed.\n");
  }
  OutputVerbose(options, "Flush cache to disk successful.\n");
  return SUCCESSED;
}

// Flushes every slice even after one fails, and reports whether all of them succeeded.
bool SliceManager::flushAllSlices() {
  bool ok = true;
  for (const auto& slice : slices_) {
    if (!slice->flushToDisk()) ok = false;
  }
  return ok;
}

bool SliceManager::updateIndexFile() {
  if (index_file_path_.empty()) return false;
  nlohmann::json index;
  index["content_md5"] = content_md5_;
  index["file_size"] = fileSize();
  index["redirect_url"] = redirect_url_;
  nlohmann::json slices = nlohmann::json::array();
  // Only disk capacity is stored; bytes still in a slice's cache are not recorded, so they are
  // fetched again after a restart.
  for (const auto& slice : slices_) {
    slices.push_back({{"begin", slice->begin()},
                      {"capacity", slice->capacity()},
                      {"end", slice->end()},
                      {"index", slice->index()}});
  }
  index["slices"] = std::move(slices);
  index["target_tmp_file_path"] = target_file_ ? target_file_->path() : std::string();
  index["update_time"] = NowSeconds();
  index["url"] = options_->url;
  // Compact output; invalid UTF-8 in strings is replaced instead of throwing.
  const std::string text = index.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Replaced whole: a reader (or a start after a crash) finds the old index or the new one, and
  // a link under the name is replaced, never written through. An index in place but not yet
  // durable still serves this run; a crash then costs at most a fresh start.
  return files::ReplaceFile(index_file_path_, kIndexFileTag + text, nullptr, 0644) !=
         files::ReplaceResult::kUnchanged;
}

// Takes slices_mutex_, since it runs on the progress and speed tasks while the download task may
// swap the list.
int64_t SliceManager::getTotalDownloaded() const {
  std::lock_guard<std::mutex> lock(slices_mutex_);
  int64_t total = 0;
  for (const auto& slice : slices_) total += slice->downloaded();
  return total;
}

// One line per slice, for example "<1> [0~99] (100), Disk: 50, Buffer: 0", with "(*)" for an open
// range.
void SliceManager::dumpSlice() const {
  std::ostringstream out;
  for (const auto& slice : slices_) {
    out << "<" << slice->index() << "> [" << slice->begin() << "~" << slice->end();
    if (slice->end() < 0) {
      out << "] (*), Disk: ";
    } else {
      out << "] (" << (slice->end() - slice->begin() + 1) << "), Disk: ";
    }
    out << slice->capacity() << ", Buffer: " << slice->bufferSize() << "\r\n";
  }
  OutputVerbose(options_.get(), "%s", out.str().c_str());
}

// Best fit: with 4 MiB and 8 MiB blocks pooled, a 5 MiB request gets the 8 MiB block, and
// *capacity is 8 MiB. A block taken from the pool stays counted in cache_total_.
std::unique_ptr<char[]> SliceManager::takeCache(int64_t size, int64_t* capacity) {
  *capacity = 0;
  if (size <= 0) return nullptr;
  std::lock_guard<std::mutex> lock(cache_pool_mutex_);
  // The smallest pooled block that fits.
  auto best = cache_pool_.end();
  for (auto it = cache_pool_.begin(); it != cache_pool_.end(); ++it) {
    if (it->second >= size && (best == cache_pool_.end() || it->second < best->second)) best = it;
  }
  if (best != cache_pool_.end()) {
    std::unique_ptr<char[]> cache = std::move(best->first);
    *capacity = best->second;
    cache_pool_.erase(best);
    return cache;
  }
  // Make room: blocks held for reuse never push the total past the download's cache size.
  const int64_t budget = options_ ? options_->disk_cache_size : 0;
  // Pooled blocks are dropped from the back, the most recently returned first, until the new block
  // fits the budget or the pool is empty. The allocation then goes ahead even if the total would
  // pass the budget.
  while (!cache_pool_.empty() && cache_total_ + size > budget) {
    cache_total_ -= cache_pool_.back().second;
    cache_pool_.pop_back();
  }
  // nothrow: a failed allocation returns null with *capacity 0 instead of throwing.
  std::unique_ptr<char[]> cache(new (std::nothrow) char[static_cast<size_t>(size)]);
  if (cache) {
    *capacity = size;
    cache_total_ += size;
  }
  return cache;
}

void SliceManager::returnCache(std::unique_ptr<char[]> cache, int64_t capacity) {
  if (!cache || capacity <= 0) return;
  std::lock_guard<std::mutex> lock(cache_pool_mutex_);
  const int64_t budget = options_ ? options_->disk_cache_size : 0;
  // Over budget, the block is not pooled: it is freed as `cache` leaves scope, and its bytes leave
  // the total.
  if (cache_total_ > budget) {
    cache_total_ -= capacity;
    return;  // freed
  }
  cache_pool_.emplace_back(std::move(cache), capacity);
}

// Reads the list without slices_mutex_, so it belongs on the download task that owns the list.
int64_t SliceManager::liveCacheSize() const {
  int64_t total = 0;
  for (const auto& slice : slices_) {
    if (slice->status() == Slice::DOWNLOADING) total += slice->cacheSize();
  }
  return total;
}

// Dropping the slices drops their shared_ptrs to this manager; the pool is emptied and its count
// reset last.
void SliceManager::release() {
  {
    std::lock_guard<std::mutex> lock(slices_mutex_);
    slices_.clear();
  }
  target_file_.reset();
  std::lock_guard<std::mutex> lock(cache_pool_mutex_);
  cache_pool_.clear();
  cache_total_ = 0;
}

}  // namespace ranger
