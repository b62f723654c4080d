#include "src/common/ranger/target_file.h"

#include <system_error>

#include "platform/files/change_file.h"
#include "platform/files/open_file.h"

namespace ranger {

TargetFile::TargetFile(std::string path) : path_(std::move(path)) {}

TargetFile::~TargetFile() { close(); }

bool TargetFile::open(std::error_code* error) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (file_ != nullptr) {
    if (error != nullptr) *error = std::make_error_code(std::errc::device_or_resource_busy);
    return false;
  }
  // Never through a link, and never a file another name reaches (a hard link to a file
  // elsewhere): either fails the open.
  file_ = platform::files::OpenSoleStream(path_, platform::files::File::Mode::kUpdate, error);
  if (file_ == nullptr) return false;
  // No stream buffer: every write reaches the file at once, so a write the disk refuses (a full
  // disk) fails in write() itself and is never counted as written.
  std::setvbuf(file_, nullptr, _IONBF, 0);
  position_ = 0;
  return true;
}

bool TargetFile::close() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (file_ == nullptr) return true;
  bool ok = std::fflush(file_) == 0;
  ok = std::fclose(file_) == 0 && ok;
  file_ = nullptr;
  return ok;
}

bool TargetFile::renameTo(const std::string& new_path, std::string* error) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!close()) {
    if (error != nullptr) *error = "closing the file failed";
    return false;
  }
  std::error_code ec;
  if (platform::files::Rename(path_, new_path, &ec)) return true;
  if (error != nullptr) *error = ec.message();
  return false;
}

int64_t TargetFile::write(int64_t position, const void* data, int64_t size) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (file_ == nullptr || data == nullptr || size <= 0 || position < 0) return 0;
  if (position != position_) {
    if (fseeko(file_, static_cast<off_t>(position), SEEK_SET) != 0) return 0;
    position_ = position;
  }
  size_t written = std::fwrite(data, 1, static_cast<size_t>(size), file_);
  if (std::fflush(file_) != 0) written = 0;  // what reached the disk is not known: count nothing
  position_ += static_cast<int64_t>(written);
  if (written != static_cast<size_t>(size)) {
    // Leave the stream in a known place after a short write.
    std::clearerr(file_);
    position_ = -1;
  }
  return static_cast<int64_t>(written);
}

int64_t TargetFile::size() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (file_ == nullptr) return -1;
  off_t current = ftello(file_);
  if (fseeko(file_, 0, SEEK_END) != 0) return -1;
  off_t end = ftello(file_);
  fseeko(file_, current, SEEK_SET);
  return static_cast<int64_t>(end);
}

}  // namespace ranger
