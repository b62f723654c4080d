/*
 * Mounts a size-limited tmpfs on a folder in the constructor and records whether the mount worked;
 * the destructor detaches it, and MakeReadOnly remounts the same mount read-only with the same
 * size option.
 */
#include "tests/support/tmpfs_mount.h"

#include <sys/mount.h>

#include <string>
#include <system_error>

namespace test_support {

TmpfsMount::TmpfsMount(const std::filesystem::path& dir, uint64_t size_kib) : dir_(dir), size_kib_(size_kib) {
  std::error_code ec;
  // Errors are ignored here; a folder that cannot be made shows up as a failed mount.
  std::filesystem::create_directories(dir_, ec);
  const std::string options = "size=" + std::to_string(size_kib_) + "k";
  mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

TmpfsMount::~TmpfsMount() {
  // MNT_DETACH unmounts lazily, so this works even while files inside are still open.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

bool TmpfsMount::MakeReadOnly() {
  if (!mounted_) return false;
  const std::string options = "size=" + std::to_string(size_kib_) + "k";
  return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, options.c_str()) == 0;
}

}  // namespace test_support
