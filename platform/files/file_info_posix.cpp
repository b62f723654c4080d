/*
 * Answers path queries with lstat, stat, statvfs and readlink, turning a stat mode into an
 * EntryType through posix::TypeOfMode; an empty path counts as absent.
 */
#include "platform/files/file_info.h"

#include <sys/statvfs.h>

#include <string>

#include "platform/files/posix_io.h"

namespace platform::files {

using posix::TypeOfMode;

EntryType TypeOf(const Path& path) {
  struct stat st {};
  if (path.empty() || ::lstat(path.native().c_str(), &st) != 0) return EntryType::kNotFound;
  return TypeOfMode(st.st_mode);
}

EntryType TypeOfTarget(const Path& path, std::error_code* error) {
  if (error) error->clear();
  struct stat st {};
  if (path.empty()) return EntryType::kNotFound;
  if (::stat(path.native().c_str(), &st) != 0) {
    // ENOENT and ENOTDIR mean the path is simply not there, so only other errors, such as EACCES,
    // set error.
    if (error && errno != ENOENT && errno != ENOTDIR) *error = std::error_code(errno, std::generic_category());
    return EntryType::kNotFound;
  }
  return TypeOfMode(st.st_mode);
}

std::optional<std::uint64_t> FileSize(const Path& path, std::error_code* error) {
  struct stat st {};
  int code = 0;
  if (path.empty()) {
    code = ENOENT;
  } else if (::stat(path.native().c_str(), &st) != 0) {
    code = errno;
  } else if (!S_ISREG(st.st_mode)) {
    code = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  if (error) *error = code == 0 ? std::error_code() : std::error_code(code, std::generic_category());
  if (code != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<Space> SpaceOf(const Path& path) {
  struct statvfs vfs {};
  if (path.empty() || ::statvfs(path.native().c_str(), &vfs) != 0) return std::nullopt;
  const auto unit = static_cast<std::uint64_t>(vfs.f_frsize);
  // Both sizes are block counts times the fragment size f_frsize; available uses f_bavail, the
  // blocks open to an unprivileged caller.
  return Space{static_cast<std::uint64_t>(vfs.f_blocks) * unit, static_cast<std::uint64_t>(vfs.f_bavail) * unit};
}

std::optional<NativePath> LinkTarget(const Path& path) {
  if (path.empty()) return std::nullopt;
  std::string buffer(256, '\0');
  while (true) {
    const ssize_t n = ::readlink(path.native().c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    // readlink adds no terminator and cuts silently, so a result that fills the buffer may be cut;
    // the buffer doubles from 256 bytes, and a target of 65536 bytes or more gives nullopt.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return NativePath(buffer);
    }
    if (buffer.size() >= (1u << 16)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace platform::files
