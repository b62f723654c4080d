/*
 * Maps Windows paths to native ones through platform/machine, and makes native paths absolute and
 * lexically normal.
 */
#include "platform/files/path.h"

#include <system_error>

#include "platform/machine/machine.h"

namespace platform::files {

Path::Path(const std::wstring& windows_path) : native_(machine::ToNativePath(windows_path)) {}

// A null pointer is taken as an empty string.
Path::Path(const wchar_t* windows_path) : Path(std::wstring(windows_path ? windows_path : L"")) {}

NativePath ToNative(const std::wstring& windows_path) { return machine::ToNativePath(windows_path); }

NativePath AbsoluteNormal(const NativePath& path) {
  std::error_code ec;
  const NativePath absolute = std::filesystem::absolute(path, ec);
  // Fails when the working folder cannot be found. For example, "a/../b" in the working folder /x
  // gives /x/b.
  if (ec) return {};
  return absolute.lexically_normal();
}

}  // namespace platform::files
