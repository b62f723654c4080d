/*
 * Every replacement runs through Replace. It opens the target's folder, fills a mkostemp file
 * beside the target through a caller-supplied step, and sets the file's mode. It then fsyncs,
 * closes and renames that file over the target, and fsyncs the folder. Test faults are checked
 * before the file sync, the rename and the folder sync, and a counter records folder syncs.
 */
#include "platform/files/replace_file.h"

#include <stdlib.h>

#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/files/posix_io.h"

namespace platform::files {
namespace {

using posix::Fail;

// One fault errno per ReplaceStep, indexed by the step's value.
std::array<std::atomic<int>, 3> g_faults{};
std::atomic<unsigned long> g_folder_syncs{0};

// The errno a test set for `step`, 0 when none.
int FaultAt(ReplaceStep step) { return g_faults[static_cast<std::size_t>(step)].load(); }

int SyncFile(int fd) {
  if (const int fault = FaultAt(ReplaceStep::kFileSync)) return fault;
  return ::fsync(fd) == 0 ? 0 : errno;
}

int RenameOver(const std::string& temp, const NativePath& target) {
  if (const int fault = FaultAt(ReplaceStep::kRename)) return fault;
  return ::rename(temp.c_str(), target.c_str()) == 0 ? 0 : errno;
}

int SyncFolder(int folder) {
  // Counted before the fault check, so a faulted sync is counted too.
  g_folder_syncs.fetch_add(1);
  if (const int fault = FaultAt(ReplaceStep::kFolderSync)) return fault;
  return ::fsync(folder) == 0 ? 0 : errno;
}

ReplaceResult Unchanged(int code, std::error_code* error) {
  Fail(code, error);
  return ReplaceResult::kUnchanged;
}

// The steps every replacement shares; `fill` writes the content into the temporary file and
// returns 0 or an errno.
ReplaceResult Replace(const Path& path, unsigned mode, const std::function<int(int)>& fill, std::error_code* error) {
  const NativePath& target = path.native();
  if (target.empty()) return Unchanged(ENOENT, error);
  // Opened before anything is written: a folder that cannot be synced (one the process may
  // write but not read) fails the replacement while the target is still as it was.
  const NativePath parent = target.has_parent_path() ? target.parent_path() : NativePath(".");
  fd::ScopedFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return Unchanged(errno, error);
  std::string temp = target.string() + ".tmp.XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  // mkostemp fills in the six X's in place and creates the file with O_EXCL and mode 0600. The
  // final name is copied back into `temp` for the rename and the cleanup.
  fd::ScopedFd out(::mkostemp(name.data(), O_CLOEXEC));
  if (!out.valid()) return Unchanged(errno, error);
  temp.assign(name.data());
  int code = fill(out.get());
  // The mode is set on the descriptor after writing, masked to the permission and special bits.
  if (code == 0 && ::fchmod(out.get(), static_cast<mode_t>(mode & 07777)) != 0) code = errno;
  if (code == 0) code = SyncFile(out.get());
  if (code == 0 && ::close(out.release()) != 0) code = errno;
  if (code == 0) code = RenameOver(temp, target);
  // Any failure up to the rename leaves the target untouched, and the temporary name is removed.
  if (code != 0) {
    ::unlink(temp.c_str());
    return Unchanged(code, error);
  }
  if (const int sync = SyncFolder(folder.get()); sync != 0) {
    Fail(sync, error);
    return ReplaceResult::kReplacedNotDurable;
  }
  if (error) error->clear();
  return ReplaceResult::kReplaced;
}

}  // namespace

ReplaceResult ReplaceFile(const Path& path, std::string_view data, std::error_code* error, unsigned mode) {
  return Replace(path, mode, [data](int fd) { return posix::WriteAll(fd, data.data(), data.size()); }, error);
}

ReplaceResult ReplaceFileWithCopy(const Path& path, const Path& source, std::error_code* error, unsigned mode) {
  if (source.empty()) return Unchanged(ENOENT, error);
  struct stat st {};
  fd::ScopedFd in = posix::OpenRegular(source.native(), O_RDONLY, posix::Links::kRefuse, &st, error);
  // OpenRegular has already set `error`.
  if (!in.valid()) return ReplaceResult::kUnchanged;
  // `in` lives until Replace returns, and the copy reads from its current offset, which is the
  // start.
  return Replace(path, mode, [&in](int fd) { return posix::CopyAll(in.get(), fd); }, error);
}

void SetReplaceFaultForTesting(ReplaceStep step, int error_number) {
  g_faults[static_cast<std::size_t>(step)].store(error_number);
}

unsigned long FolderSyncCountForTesting() { return g_folder_syncs.load(); }

}  // namespace platform::files
