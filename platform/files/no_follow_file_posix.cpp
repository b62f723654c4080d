/*
 * Three whole-file reads share one routine that opens the file as a regular file, checks its size
 * and then reads it in 16 KiB chunks. They differ in whether a link is followed and whether a file
 * with other names is refused. `out` is written only on success.
 */
#include "platform/files/no_follow_file.h"

#include "platform/files/posix_io.h"

namespace platform::files {

using posix::Fail;
using posix::Links;

namespace {

bool Read(const Path& path, Links links, posix::Names names, std::size_t max_size, std::string* out,
          std::error_code* error) {
  if (path.empty()) return Fail(ENOENT, error);
  struct stat st {};
  fd::ScopedFd in = posix::OpenRegular(path.native(), O_RDONLY, links, &st, error, 0, names);
  if (!in.valid()) return false;
  if (static_cast<std::size_t>(st.st_size) > max_size) return Fail(EFBIG, error);
  std::string data;
  char buffer[1 << 14];
  while (true) {
    const ssize_t n = ::read(in.get(), buffer, sizeof(buffer));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errno, error);
    }
    // The size is checked again on each chunk because the file may grow after the fstat. With
    // max_size 100 and 90 bytes read, a 16-byte chunk fails with EFBIG.
    if (data.size() + static_cast<std::size_t>(n) > max_size) return Fail(EFBIG, error);
    data.append(buffer, static_cast<std::size_t>(n));
  }
  *out = std::move(data);
  if (error) error->clear();
  return true;
}

}  // namespace

bool ReadFileNoFollow(const Path& path, std::size_t max_size, std::string* out, std::error_code* error) {
  return Read(path, Links::kRefuse, posix::Names::kAny, max_size, out, error);
}

bool ReadSoleFile(const Path& path, std::size_t max_size, std::string* out, std::error_code* error) {
  return Read(path, Links::kRefuse, posix::Names::kOnlyThis, max_size, out, error);
}

bool ReadNamedFile(const Path& path, std::size_t max_size, std::string* out, std::error_code* error) {
  return Read(path, Links::kFollow, posix::Names::kAny, max_size, out, error);
}

}  // namespace platform::files
