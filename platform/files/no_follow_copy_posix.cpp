#include "platform/files/no_follow_copy.h"

#include <vector>

#include "platform/files/posix_io.h"

namespace platform::files {

bool CopyFileNoFollow(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code* error) {
  using posix::Fail;
  struct stat st {};
  fd::ScopedFd in = posix::OpenRegularNoFollow(from, &st, error);
  if (in.get() < 0) return false;
  fd::ScopedFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return Fail(errno, error);
  std::vector<char> buffer(1 << 16);
  while (true) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n == 0) break;
    int code = 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      code = errno;
    } else {
      code = posix::WriteAll(out.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    if (code != 0) {
      ::unlink(to.c_str());
      return Fail(code, error);
    }
  }
  if (error) error->clear();
  return true;
}

}  // namespace platform::files
