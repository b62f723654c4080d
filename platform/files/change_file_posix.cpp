/*
 * Renames through the C library and resizes through a descriptor opened without following links,
 * reporting each failure's errno through posix::Fail.
 */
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
  struct stat st {};
  fd::ScopedFd file = posix::OpenRegular(path.native(), O_WRONLY, posix::Links::kRefuse, &st, error);
  if (!file.valid()) return false;
  if (::ftruncate(file.get(), static_cast<off_t>(size)) != 0) return Fail(errno, error);
  // Releasing before close keeps ScopedFd from closing the descriptor a second time and lets a
  // close error be reported.
  if (::close(file.release()) != 0) return Fail(errno, error);
  if (error) error->clear();
  return true;
}

}  // namespace platform::files
