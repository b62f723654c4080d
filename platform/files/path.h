// The path every file operation of platform/files takes: the caller passes what it holds, a
// Windows path ("D:\\Games\\x"), mapped onto the machine's drives here, or a native path.
#pragma once

#include <filesystem>
#include <string>

namespace platform::files {

// A native path: what the file operations act on, and what they hand back (folder listings).
// Only a name for passing paths between platform calls and taking them apart (parent, file
// name, joining); it does nothing on the file system.
using NativePath = std::filesystem::path;

class Path {
 public:
  // A Windows path, mapped as platform/machine maps it; an unmapped or relative one gives an
  // empty native path, on which every operation fails with ENOENT.
  Path(const std::wstring& windows_path);  // NOLINT(google-explicit-constructor)
  Path(const wchar_t* windows_path);       // NOLINT(google-explicit-constructor)
  // A native path (UTF-8 text or a NativePath).
  Path(const NativePath& native) : native_(native) {}    // NOLINT(google-explicit-constructor)
  Path(const std::string& native) : native_(native) {}   // NOLINT(google-explicit-constructor)
  Path(const char* native) : native_(native) {}          // NOLINT(google-explicit-constructor)

  const NativePath& native() const { return native_; }
  bool empty() const { return native_.empty(); }

 private:
  NativePath native_;
};

// The native path of a Windows path (empty when unmapped or relative).
NativePath ToNative(const std::wstring& windows_path);

// `path` made absolute against the working folder and normalized lexically; empty on failure.
NativePath AbsoluteNormal(const NativePath& path);

}  // namespace platform::files
