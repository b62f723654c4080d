#include "platform/files/no_follow_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/fd/scoped_fd.h"

namespace platform::files {
using fd::ScopedFd;

namespace {

bool Fail(int code, std::error_code* error) {
  if (error) *error = std::error_code(code, std::generic_category());
  return false;
}

}  // namespace

bool ReadFileNoFollow(const std::filesystem::path& path, std::size_t max_size, std::string* out,
                      std::error_code* error) {
  // O_NONBLOCK: a FIFO planted under the name must not hang the open.
  ScopedFd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return Fail(errno, error);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Fail(errno, error);
  if (!S_ISREG(st.st_mode)) return Fail(EINVAL, error);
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
    if (data.size() + static_cast<std::size_t>(n) > max_size) return Fail(EFBIG, error);
    data.append(buffer, static_cast<std::size_t>(n));
  }
  *out = std::move(data);
  return true;
}

bool ReplaceFileNoFollow(const std::filesystem::path& path, const std::string& data, std::error_code* error) {
  const std::string temp = path.string() + ".tmp";
  ::unlink(temp.c_str());  // a stale one (or a link planted under its name) goes first
  ScopedFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return Fail(errno, error);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = ::write(out.get(), data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::unlink(temp.c_str());
      return Fail(code, error);
    }
    done += static_cast<std::size_t>(w);
  }
  if (::fsync(out.get()) != 0 || ::close(out.release()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return Fail(code, error);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return Fail(code, error);
  }
  return true;
}

}  // namespace platform::files
