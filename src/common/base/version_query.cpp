/*
 * Converts a Windows path to a native one and reads the FileVersion text from the file's version
 * record, with trailing NULs removed. The Windows 7 test is answered with a constant false.
 */
#include "src/common/base/version_query.h"

#include "platform/machine/machine.h"
#include "platform/version/file_version.h"

namespace base {

std::wstring GetFileVersionString(const std::wstring& path) {
  const auto native = platform::machine::ToNativePath(path);
  if (native.empty()) return {};
  std::optional<platform::version::FileVersionInfo> info = platform::version::ReadFileVersion(native);
  if (!info) return {};
  std::wstring text = info->file_version;
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

bool IsWindows7() { return false; }

}  // namespace base
