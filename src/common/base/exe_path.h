// The running executable's own path and name, and the folder of the calling module.
#pragma once

#include <string>

namespace base {

// Windows path of the executable (its native path text when no drive maps to it).
std::wstring GetExePath();
// The same, read once per process.
std::wstring GetCachedExePath();
// File name after the last "\\" or "/".
std::wstring GetExeFileName();
// File name without its last extension ("setup.new.exe" -> "setup.new"; ".exe" -> "").
std::wstring GetExeStem();
// Folder of the module holding this code, without a trailing separator; empty if unknown.
std::wstring GetCurrentModuleDir();

// The helpers above on a given path (exposed for callers holding a path already).
std::wstring FileNameOfPath(const std::wstring& path);
std::wstring StemOfFileName(const std::wstring& file_name);

}  // namespace base
