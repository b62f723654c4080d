/*
 * Both copy calls share one routine that opens the source as a regular file, creates the target
 * afresh and streams the bytes across. They differ only in whether a link at the source is
 * followed.
 */
#include "platform/files/no_follow_copy.h"

#include "platform/files/posix_io.h"

namespace platform::files {

namespace {

using posix::Fail;
using posix::Links;

bool Copy(const Path& from, const Path& to, Links links, std::error_code* error) {
  if (from.empty() || to.empty()) return Fail(ENOENT, error);
  struct stat st {};
  fd::ScopedFd in = posix::OpenRegular(from.native(), O_RDONLY, links, &st, error);
  if (!in.valid()) return false;
  // With O_EXCL, any entry already at the name fails with EEXIST, a dangling link included, so the
  // copy only ever writes a file it has just made.
  fd::ScopedFd out(::open(to.native().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return Fail(errno, error);
  int code = posix::CopyAll(in.get(), out.get());
  // The close is checked because it may be where a failed write is reported.
  if (code == 0 && ::close(out.release()) != 0) code = errno;
  if (code != 0) {
    ::unlink(to.native().c_str());
    return Fail(code, error);
  }
  if (error) error->clear();
  return true;
}

}  // namespace

bool CopyFileNoFollow(const Path& from, const Path& to, std::error_code* error) {
  return Copy(from, to, Links::kRefuse, error);
}

bool CopyNamedFile(const Path& from, const Path& to, std::error_code* error) {
  return Copy(from, to, Links::kFollow, error);
}

}  // namespace platform::files
