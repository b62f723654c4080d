// Shell folders by CSIDL with a per-process cache, folder tests and the embedded-resource writer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// CSIDL numbers the installer uses.
inline constexpr int kCsidlDesktop = 0x0000;
inline constexpr int kCsidlPrograms = 0x0002;
inline constexpr int kCsidlStartMenu = 0x000b;
inline constexpr int kCsidlDesktopDirectory = 0x0010;
inline constexpr int kCsidlCommonStartMenu = 0x0016;
inline constexpr int kCsidlCommonPrograms = 0x0017;
inline constexpr int kCsidlCommonDesktopDirectory = 0x0019;
inline constexpr int kCsidlAppData = 0x001a;  // 26
inline constexpr int kCsidlLocalAppData = 0x001c;
inline constexpr int kCsidlCommonAppData = 0x0023;
inline constexpr int kCsidlWindows = 0x0024;
inline constexpr int kCsidlSystem = 0x0025;
inline constexpr int kCsidlProgramFiles = 0x0026;  // 38
inline constexpr int kCsidlProfile = 0x0028;
inline constexpr int kCsidlProgramFilesX86 = 0x002a;
inline constexpr int kCsidlFlagCreate = 0x8000;

// The folder's current path (a Windows path); empty when the CSIDL is unknown or the folder
// cannot be resolved.
std::optional<std::wstring> GetShellFolderPath(int csidl);
// Through the process-wide cache: a resolved folder is asked once; a failure is not cached.
std::wstring GetCachedShellFolderPath(int csidl);
// The cached folder, or fallback when it is empty.
std::wstring GetShellFolderPathOrDefault(int csidl, std::wstring_view fallback);

// True when the file or folder exists (its attributes can be read).
bool PathExists(std::wstring_view path);
// True when the path exists; otherwise creates it with all missing parents and returns whether
// a folder was created.
bool CreateDirectoryIfMissing(std::wstring_view path);

// Modules that carry embedded resources. This process's resources belong to CurrentModule().
using ModuleHandle = const void*;
ModuleHandle CurrentModule();

// Writes the embedded resource (type, name) to target_path, replacing an existing file and
// creating its folder first. Returns a Windows error code, 0 on success; a missing resource
// (1814 ERROR_RESOURCE_NAME_NOT_FOUND), an empty one (1812 ERROR_RESOURCE_DATA_NOT_FOUND) or bad
// arguments (87) are failures. The file appears complete or not at all.
std::uint32_t ExtractResourceToFile(ModuleHandle module, std::wstring_view resource_name,
                                    std::wstring_view target_path, std::wstring_view resource_type);

// Tests: replaces the shell lookup behind GetShellFolderPath (nullptr restores it) and empties
// the cache.
void SetShellFolderResolverForTesting(std::function<std::optional<std::wstring>(int)> resolver);

}  // namespace base
