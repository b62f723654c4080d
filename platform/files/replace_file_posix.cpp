#include "platform/files/replace_file.h"

#include <stdlib.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/files/posix_io.h"

namespace platform::files {
namespace {

using posix::Fail;

std::atomic<int> g_fsync_fault{0};
std::atomic<unsigned long> g_folder_syncs{0};

int SyncFile(int fd) {
  if (const int fault = g_fsync_fault.load()) return fault;
  return ::fsync(fd) == 0 ? 0 : errno;
}

// fsync of the folder that holds `path`, so a rename into it is kept.
int SyncFolderOf(const NativePath& path) {
  const NativePath parent = path.has_parent_path() ? path.parent_path() : NativePath(".");
  fd::ScopedFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return errno;
  g_folder_syncs.fetch_add(1);
  return ::fsync(folder.get()) == 0 ? 0 : errno;
}

// The steps every replacement shares; `fill` writes the content into the temporary file and
// returns 0 or an errno.
bool Replace(const Path& path, unsigned mode, const std::function<int(int)>& fill, std::error_code* error) {
  const NativePath& target = path.native();
  if (target.empty()) return Fail(ENOENT, error);
  std::string temp = target.string() + ".tmp.XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  fd::ScopedFd out(::mkostemp(name.data(), O_CLOEXEC));
  if (!out.valid()) return Fail(errno, error);
  temp.assign(name.data());
  int code = fill(out.get());
  if (code == 0 && ::fchmod(out.get(), static_cast<mode_t>(mode & 07777)) != 0) code = errno;
  if (code == 0) code = SyncFile(out.get());
  if (code == 0 && ::close(out.release()) != 0) code = errno;
  if (code == 0 && ::rename(temp.c_str(), target.c_str()) != 0) code = errno;
  if (code != 0) {
    ::unlink(temp.c_str());
    return Fail(code, error);
  }
  if (const int sync = SyncFolderOf(target); sync != 0) return Fail(sync, error);
  if (error) error->clear();
  return true;
}

}  // namespace

bool ReplaceFile(const Path& path, std::string_view data, std::error_code* error, unsigned mode) {
  return Replace(path, mode, [data](int fd) { return posix::WriteAll(fd, data.data(), data.size()); }, error);
}

bool ReplaceFileWithCopy(const Path& path, const Path& source, std::error_code* error, unsigned mode) {
  if (source.empty()) return Fail(ENOENT, error);
  struct stat st {};
  fd::ScopedFd in = posix::OpenRegularNoFollow(source.native(), &st, error);
  if (!in.valid()) return false;
  return Replace(path, mode, [&in](int fd) { return posix::CopyAll(in.get(), fd); }, error);
}

void SetReplaceFsyncFaultForTesting(int error_number) { g_fsync_fault.store(error_number); }

unsigned long FolderSyncCountForTesting() { return g_folder_syncs.load(); }

}  // namespace platform::files
