#include "platform/files/change_file.h"

#include <cstdio>

#include "platform/files/posix_io.h"

namespace platform::files {

using posix::Fail;

bool Rename(const Path& from, const Path& to, std::error_code* error) {
  if (from.empty() || to.empty()) return Fail(ENOENT, error);
  if (std::rename(from.native().c_str(), to.native().c_str()) != 0) return Fail(errno, error);
  if (error) error->clear();
  return true;
}

bool ResizeFile(const Path& path, std::uint64_t size, std::error_code* error) {
  if (path.empty()) return Fail(ENOENT, error);
  fd::ScopedFd file(::open(path.native().c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return Fail(errno, error);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return Fail(errno, error);
  if (!S_ISREG(st.st_mode)) return Fail(EINVAL, error);
  if (::ftruncate(file.get(), static_cast<off_t>(size)) != 0) return Fail(errno, error);
  if (::close(file.release()) != 0) return Fail(errno, error);
  if (error) error->clear();
  return true;
}

}  // namespace platform::files
