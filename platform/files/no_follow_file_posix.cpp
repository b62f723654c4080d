#include "platform/files/no_follow_file.h"

#include <cstdio>

#include "platform/files/posix_io.h"

namespace platform::files {

using posix::Fail;

bool ReadFileNoFollow(const std::filesystem::path& path, std::size_t max_size, std::string* out,
                      std::error_code* error) {
  struct stat st {};
  fd::ScopedFd in = posix::OpenRegularNoFollow(path, &st, error);
  if (in.get() < 0) return false;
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
  fd::ScopedFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return Fail(errno, error);
  int code = posix::WriteAll(out.get(), data.data(), data.size());
  if (code == 0 && (::fsync(out.get()) != 0 || ::close(out.release()) != 0)) code = errno;
  if (code == 0 && ::rename(temp.c_str(), path.c_str()) != 0) code = errno;
  if (code != 0) {
    ::unlink(temp.c_str());
    return Fail(code, error);
  }
  return true;
}

}  // namespace platform::files
