// Pieces the no-follow file operations share (POSIX, private to this folder).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/fd/scoped_fd.h"

namespace platform::files::posix {

inline bool Fail(int code, std::error_code* error) {
  if (error) *error = std::error_code(code, std::generic_category());
  return false;
}

// Opens the regular file `path` for reading without following a link (O_NONBLOCK: a FIFO
// planted under the name must not hang the open); its status in `st`. An invalid holder with
// `error` set when it is a link (ELOOP), not a regular file (EINVAL) or cannot be opened.
// With `follow`, a link at `path` is followed (a path the caller names itself).
inline fd::ScopedFd OpenRegularNoFollow(const std::filesystem::path& path, struct stat* st, std::error_code* error,
                                        bool follow = false) {
  fd::ScopedFd in(::open(path.c_str(), O_RDONLY | (follow ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) {
    Fail(errno, error);
    return in;
  }
  if (::fstat(in.get(), st) != 0) {
    Fail(errno, error);
    return fd::ScopedFd();
  }
  if (!S_ISREG(st->st_mode)) {
    Fail(EINVAL, error);
    return fd::ScopedFd();
  }
  return in;
}

// Writes all `size` bytes; 0, or the errno of the write that failed.
inline int WriteAll(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t w = ::write(fd, data + done, size - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(w);
  }
  return 0;
}

// Copies what is left to read of `in` into `out`; 0, or the errno of the step that failed.
inline int CopyAll(int in, int out) {
  std::vector<char> buffer(1 << 16);
  while (true) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (const int code = WriteAll(out, buffer.data(), static_cast<std::size_t>(n)); code != 0) return code;
  }
}

}  // namespace platform::files::posix
