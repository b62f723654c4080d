/*
 * Makes folders through machine helpers: MakeFolders hands the whole chain to
 * machine::CreateFolders, while MakeFolder checks that the path's drive is present before one
 * mkdir.
 */
#include "platform/files/folders.h"

#include "platform/files/posix_io.h"
#include "platform/machine/machine.h"

namespace platform::files {
namespace {

using posix::Fail;

bool Done(std::error_code* error) {
  if (error) error->clear();
  return true;
}

}  // namespace

bool MakeFolders(const Path& folder, std::error_code* error) {
  if (folder.empty()) return Fail(ENOENT, error);
  std::error_code ec;
  // A failure that leaves no error code is reported as ENOTDIR.
  if (!machine::CreateFolders(folder.native(), ec)) return Fail(ec ? ec.value() : ENOTDIR, error);
  return Done(error);
}

bool MakeFolder(const Path& folder, std::error_code* error) {
  if (folder.empty()) return Fail(ENOENT, error);
  const auto drive = machine::DriveOfNativePath(folder.native());
  if (drive && !machine::DrivePresent(*drive)) return Fail(ENODEV, error);
  // EEXIST is tolerated; the lstat below then checks that what exists is a real folder, not a file
  // or a link.
  if (::mkdir(folder.native().c_str(), 0777) != 0 && errno != EEXIST) return Fail(errno, error);
  struct stat st {};
  if (::lstat(folder.native().c_str(), &st) != 0) return Fail(errno, error);
  if (!S_ISDIR(st.st_mode)) return Fail(ENOTDIR, error);
  return Done(error);
}

}  // namespace platform::files
