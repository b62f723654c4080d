/*
 * Removes single entries and whole trees with unlink, rmdir and the at-forms on an open folder
 * descriptor, so a link is removed as an entry and never entered. RemoveTree empties a folder
 * through EmptyFolder, which recurses into subfolders by descriptor, and then removes the folder
 * itself.
 */
#include "platform/files/remove.h"

#include <string>
#include <vector>

#include "platform/files/posix_io.h"

namespace platform::files {
namespace {

using posix::Fail;

// Removes everything inside the open folder `folder`; 0, or the first errno met (the rest is
// still tried).
int EmptyFolder(int folder, int depth) {
  // Caps the nesting at 128 levels, since each level holds a folder descriptor open.
  if (depth > 128) return ELOOP;
  std::vector<std::string> names;
  if (const int code = posix::FolderNames(folder, &names); code != 0) return code;
  int first = 0;
  auto keep = [&first](int code) {
    if (first == 0) first = code;
  };
  for (const std::string& name : names) {
    // unlinkat without AT_REMOVEDIR removes files and links; an entry gone in the meantime counts
    // as removed.
    if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    // A folder makes unlinkat fail with EISDIR on Linux and with EPERM on some other systems.
    if (errno != EISDIR && errno != EPERM) {
      keep(errno);
      continue;
    }
    // A folder: never a link, which unlinkat has removed above.
    fd::ScopedFd child(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.valid()) {
      keep(errno);
      continue;
    }
    if (const int code = EmptyFolder(child.get(), depth + 1); code != 0) keep(code);
    // Removed after emptying, and tried even when emptying failed.
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) keep(errno);
  }
  return first;
}

}  // namespace

bool RemoveFile(const Path& path, std::error_code* error) {
  if (path.empty()) return Fail(ENOENT, error);
  const char* native = path.native().c_str();
  if (::unlink(native) != 0) {
    if (errno == ENOENT) {
      if (error) error->clear();
      return false;
    }
    const int code = errno;
    if (code != EISDIR && code != EPERM) return Fail(code, error);
    // ENOTDIR from rmdir means the entry was not a folder, so the unlink's own error is reported
    // instead.
    if (::rmdir(native) != 0) return Fail(errno == ENOTDIR ? code : errno, error);
  }
  if (error) error->clear();
  return true;
}

bool RemoveTree(const Path& path, std::error_code* error) {
  if (path.empty()) return Fail(ENOENT, error);
  const char* native = path.native().c_str();
  struct stat st {};
  // lstat does not follow, so a link at `path` is unlinked below rather than entered.
  if (::lstat(native, &st) != 0) {
    if (errno != ENOENT) return Fail(errno, error);
    if (error) error->clear();
    return true;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(native) != 0 && errno != ENOENT) return Fail(errno, error);
  } else {
    fd::ScopedFd folder(::open(native, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) return Fail(errno, error);
    if (const int code = EmptyFolder(folder.get(), 0); code != 0) return Fail(code, error);
    if (::rmdir(native) != 0 && errno != ENOENT) return Fail(errno, error);
  }
  if (error) error->clear();
  return true;
}

}  // namespace platform::files
