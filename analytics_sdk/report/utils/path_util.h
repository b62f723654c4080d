// Path helpers of the SDK. Paths are Windows paths (wide text); files are reached through
// the machine's path mapping.
#pragma once

#include <string>

#include "platform/files/path.h"

namespace Vintor::utils {

// The user's roaming application-data folder, created when missing.
std::wstring GetAppDataFolder();

// "/" becomes "\", then runs of backslashes collapse to one.
void NormalizePath(std::wstring& path);
// NormalizePath, then a trailing "\" when missing ("" becomes "\").
void AppendBackslash(std::wstring& path);

// Creates every folder of `path`. False for an empty path, a path without a backslash or one
// whose first backslash is at position 0 or 1 (a network path), or a failed creation.
bool CreateDirectoryTree(const std::wstring& path);
// CreateDirectoryTree of the folder part of a file path.
bool CreateParentDirectory(const std::wstring& file_path);

// True when the Windows path names an existing folder.
bool IsDirectoryExist(const std::wstring& path);

// The executable's file name with extension; empty when unknown.
std::wstring GetExeFileName();

// Windows path -> native path (empty when it names no mapped drive).
platform::files::NativePath NativePath(const std::wstring& windows_path);

}  // namespace Vintor::utils
