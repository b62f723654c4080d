#include "platform/files/no_follow_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/fd/scoped_fd.h"

namespace platform::files {
using fd::ScopedFd;

namespace {

bool Fail(int code, std::error_code* error) {
  if (error) *error = std::error_code(code, std::generic_category());
  return false;
}

}  // namespace

bool CopyFileNoFollow(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code* error) {
  // O_NONBLOCK: a FIFO planted under a log name must not hang the open.
  ScopedFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return Fail(errno, error);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Fail(errno, error);
  if (!S_ISREG(st.st_mode)) return Fail(EINVAL, error);
  ScopedFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return Fail(errno, error);
  std::vector<char> buffer(1 << 16);
  while (true) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::unlink(to.c_str());
      return Fail(code, error);
    }
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        const int code = errno;
        ::unlink(to.c_str());
        return Fail(code, error);
      }
      done += w;
    }
  }
  if (error) error->clear();
  return true;
}

}  // namespace platform::files
