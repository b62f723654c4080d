// A tmpfs of a given size mounted on a folder for one scope: real sizes, a real "no space left"
// and a real read-only file system. Mounting needs the right to mount; where it is missing,
// mounted() is false and the test skips.
#pragma once

#include <cstdint>
#include <filesystem>

namespace test_support {

class TmpfsMount {
 public:
  // Creates `dir` when missing and mounts a tmpfs of `size_kib` KiB on it.
  TmpfsMount(const std::filesystem::path& dir, uint64_t size_kib);
  ~TmpfsMount();  // detaches the mount
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return dir_; }
  // Mounts it again read-only; false when that failed.
  bool MakeReadOnly();

 private:
  std::filesystem::path dir_;
  uint64_t size_kib_ = 0;
  bool mounted_ = false;
};

}  // namespace test_support
