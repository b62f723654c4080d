// The temporary file of a download: every write, measure, rename and digest goes through it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>

namespace ranger {

class TargetFile {
 public:
  explicit TargetFile(std::string path);
  ~TargetFile();
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;

  // Opens the existing file for reading and writing without truncation; false when already
  // open (EBUSY), or when the open fails (`error` says why: the name holds anything but a
  // regular file with one link, or the open itself failed). The stream is unbuffered: writes go
  // to the file at once.
  bool open(std::error_code* error = nullptr);
  // False when the final flush or the close failed.
  bool close();
  // Closes the file and moves it to `new_path`, replacing an existing file; false (and no move)
  // when the close failed.
  bool renameTo(const std::string& new_path, std::string* error = nullptr);
  // Writes at `position`; returns the bytes that reached the file (0 without a stream, data or
  // size). A write the disk refuses (a full disk) falls short.
  int64_t write(int64_t position, const void* data, int64_t size);
  // Size of the open file, -1 without a stream.
  int64_t size();

  const std::string& path() const { return path_; }
  // Held by callers that read the stream directly (digests).
  std::recursive_mutex& mutex() { return mutex_; }
  FILE* stream() { return file_; }
  // The stream was moved by a direct reader: the next write seeks first.
  void invalidatePosition() { position_ = -1; }

 private:
  int64_t position_ = 0;
  std::string path_;
  FILE* file_ = nullptr;
  std::recursive_mutex mutex_;
};

}  // namespace ranger
