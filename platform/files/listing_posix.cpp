/*
 * Lists folders through descriptors: OpenFolder opens with O_NOFOLLOW, ListOpen reads and sorts
 * the names and types each entry with fstatat without following links, and ListBelow recurses
 * through child descriptors opened relative to their parent. Because each child is opened by name
 * within the parent's open descriptor with O_NOFOLLOW, a folder replaced by a link after being
 * listed is refused rather than entered. ListTree gathers the first error in a local code, and
 * stop_at_error decides whether an error ends the walk.
 */
#include "platform/files/listing.h"

#include <algorithm>

#include "platform/files/posix_io.h"

namespace platform::files {
namespace {

using posix::Fail;

EntryType TypeAt(int folder, const char* name) {
  struct stat st {};
  // An entry that vanished between reading the names and this call is kept, typed kNotFound.
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryType::kNotFound;
  return posix::TypeOfMode(st.st_mode);
}

// Lists the open folder `folder` (whose path is `path`); the descriptor stays open.
bool ListOpen(int folder, const NativePath& path, std::vector<Entry>* out, std::error_code* error) {
  std::vector<std::string> names;
  if (const int code = posix::FolderNames(folder, &names); code != 0) return Fail(code, error);
  std::sort(names.begin(), names.end());
  std::vector<Entry> entries;
  entries.reserve(names.size());
  for (const std::string& name : names) entries.push_back(Entry{name, path / name, TypeAt(folder, name.c_str())});
  *out = std::move(entries);
  return true;
}

// Opens a folder, never through a link (errno ELOOP for a link, which O_DIRECTORY reports as
// ENOTDIR).
fd::ScopedFd OpenFolder(int at, const char* name) {
  fd::ScopedFd folder(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid() && errno == ENOTDIR) {
    struct stat st {};
    // errno is set again on the else path because the fstatat call may have changed it.
    if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
    else errno = ENOTDIR;
  }
  return folder;
}

// False when the walk ends here: at the first error with `stop_at_error`, or past max_entries.
bool ListBelow(int folder, const NativePath& path, std::size_t max_entries, bool stop_at_error,
               std::vector<Entry>* out, std::error_code* first_error, int depth) {
  std::vector<Entry> entries;
  std::error_code ec;
  // The depth cap of 128 ends runaway nesting with ELOOP, handled as if the folder could not be
  // listed.
  if (depth > 128) ec = std::error_code(ELOOP, std::generic_category());
  if (ec || !ListOpen(folder, path, &entries, &ec)) {
    if (!*first_error) *first_error = ec;
    return !stop_at_error;
  }
  for (Entry& entry : entries) {
    // The limit is checked before each push, so with max_entries 2 a folder of three files gives
    // two entries and EFBIG.
    if (out->size() >= max_entries) {
      if (!*first_error) *first_error = std::error_code(EFBIG, std::generic_category());
      return false;
    }
    const bool descend = entry.type == EntryType::kFolder;
    // Name and path are copied before the entry is moved into out, since the recursion below still
    // needs them.
    const std::string name = entry.name;
    const NativePath sub = entry.path;
    out->push_back(std::move(entry));
    if (!descend) continue;
    fd::ScopedFd child = OpenFolder(folder, name.c_str());
    if (!child.valid()) {
      if (!*first_error) *first_error = std::error_code(errno, std::generic_category());
      if (stop_at_error) return false;
      continue;
    }
    // A false return from below ends every level above it at once, so EFBIG or a stop deep in the
    // tree ends the whole walk.
    if (!ListBelow(child.get(), sub, max_entries, stop_at_error, out, first_error, depth + 1)) return false;
  }
  return true;
}

// The folder to list, opened without following a link; invalid (with `error` set) when it cannot be.
fd::ScopedFd OpenListed(const Path& folder, std::error_code* error) {
  if (folder.empty()) {
    Fail(ENOENT, error);
    return fd::ScopedFd();
  }
  fd::ScopedFd dir = OpenFolder(AT_FDCWD, folder.native().c_str());
  if (!dir.valid()) Fail(errno, error);
  return dir;
}

}  // namespace

std::vector<Entry> ListFolder(const Path& folder, std::error_code* error) {
  std::vector<Entry> entries;
  fd::ScopedFd dir = OpenListed(folder, error);
  if (!dir.valid()) return entries;
  if (ListOpen(dir.get(), folder.native(), &entries, error) && error) error->clear();
  return entries;
}

std::vector<Entry> ListTree(const Path& folder, std::error_code* error, std::size_t max_entries,
                            TreeErrors on_error) {
  std::vector<Entry> entries;
  fd::ScopedFd dir = OpenListed(folder, error);
  if (!dir.valid()) return entries;
  std::error_code first;
  ListBelow(dir.get(), folder.native(), max_entries, on_error == TreeErrors::kEndTheWalk, &entries, &first, 0);
  if (error) *error = first;
  return entries;
}

}  // namespace platform::files
