/*
 * Resolves shell folders, named by CSIDL numbers, to Windows-style paths through the platform's
 * known-folder table. Successful results are cached in a process-wide map guarded by a
 * reader-writer lock. Lookups take the shared lock; inserts and the test resolver swap take the
 * exclusive one, and a swap empties the map. Embedded resources are written to files, with Windows
 * error numbers as results. Windows-style paths are converted to native paths before any
 * file-system call.
 */
#include "src/common/base/shell_folder.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/files/file_info.h"
#include "platform/files/folders.h"
#include "platform/files/replace_file.h"
#include "platform/machine/known_folders.h"
#include "platform/machine/win_path.h"
#include "platform/resources/resources.h"
#include "platform/text/text.h"

namespace base {
namespace {

// Windows error numbers returned by ExtractResourceToFile, kept numeric so callers can compare
// them with system codes.
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorPathNotFound = 3;
constexpr std::uint32_t kErrorWriteFault = 29;
constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorResourceDataNotFound = 1812;
constexpr std::uint32_t kErrorResourceNameNotFound = 1814;

// Shared by every caller; mu guards both the folder map and the resolver.
struct ShellCache {
  std::shared_mutex mu;
  std::map<int, std::wstring> folders;
  std::function<std::optional<std::wstring>(int)> resolver;  // tests only
};

ShellCache& Cache() {
  // Never deleted, so the lock and the map stay usable from other static destructors at exit.
  static auto* cache = new ShellCache;
  return *cache;
}

// Only the low byte is passed in, so flag bits never reach this switch; both desktop numbers map
// to the same folder.
std::optional<platform::machine::KnownFolder> KnownFolderOf(int csidl) {
  using platform::machine::KnownFolder;
  switch (csidl) {
    case kCsidlDesktop:
    case kCsidlDesktopDirectory: return KnownFolder::kDesktop;
    case kCsidlPrograms: return KnownFolder::kPrograms;
    case kCsidlStartMenu: return KnownFolder::kStartMenu;
    case kCsidlCommonStartMenu: return KnownFolder::kCommonStartMenu;
    case kCsidlCommonPrograms: return KnownFolder::kCommonPrograms;
    case kCsidlCommonDesktopDirectory: return KnownFolder::kCommonDesktop;
    case kCsidlAppData: return KnownFolder::kRoamingAppData;
    case kCsidlLocalAppData: return KnownFolder::kLocalAppData;
    case kCsidlCommonAppData: return KnownFolder::kProgramData;
    case kCsidlWindows: return KnownFolder::kWindows;
    case kCsidlSystem: return KnownFolder::kSystem;
    case kCsidlProgramFiles: return KnownFolder::kProgramFiles;
    case kCsidlProfile: return KnownFolder::kUserProfile;
    case kCsidlProgramFilesX86: return KnownFolder::kProgramFilesX86;
    default: return std::nullopt;
  }
}

// An empty path stays empty instead of being converted, and the checks that follow treat empty as
// missing.
platform::files::NativePath Native(std::wstring_view path) {
  if (path.empty()) return {};
  return platform::files::ToNative(std::wstring(path));
}

}  // namespace

std::optional<std::wstring> GetShellFolderPath(int csidl) {
  {
    ShellCache& cache = Cache();
    std::shared_lock<std::shared_mutex> lock(cache.mu);
    if (cache.resolver) {
      // Copied so the shared lock can be released before the call; a resolver that calls back into
      // this module, or a concurrent swap, then cannot deadlock against this reader.
      auto resolver = cache.resolver;
      lock.unlock();
      return resolver(csidl);
    }
  }
  // Flags sit above the low byte: 0x8026 looks up Program Files (0x26) with folder creation
  // requested.
  std::optional<platform::machine::KnownFolder> folder = KnownFolderOf(csidl & 0xff);
  if (!folder) return std::nullopt;
  std::wstring path = platform::machine::GetKnownFolder(*folder, (csidl & kCsidlFlagCreate) != 0);
  if (path.empty()) return std::nullopt;
  return path;
}

std::wstring GetCachedShellFolderPath(int csidl) {
  ShellCache& cache = Cache();
  {
    std::shared_lock<std::shared_mutex> lock(cache.mu);
    auto it = cache.folders.find(csidl);
    // The key is the full number including flags, so 0x26 and 0x8026 are cached separately.
    if (it != cache.folders.end()) return it->second;
  }
  std::optional<std::wstring> path = GetShellFolderPath(csidl);
  // A failure returns empty without storing anything, so the next call tries to resolve again.
  if (!path || path->empty()) return std::wstring();
  std::unique_lock<std::shared_mutex> lock(cache.mu);
  // When two threads miss together, both resolve; emplace keeps whichever inserted first, and both
  // callers return that stored path.
  auto [it, inserted] = cache.folders.emplace(csidl, *path);  // a concurrent first insert wins
  return it->second;
}

std::wstring GetShellFolderPathOrDefault(int csidl, std::wstring_view fallback) {
  std::wstring path = GetCachedShellFolderPath(csidl);
  return path.empty() ? std::wstring(fallback) : path;
}

bool PathExists(std::wstring_view path) {
  return platform::files::Exists(Native(path));
}

bool CreateDirectoryIfMissing(std::wstring_view path) {
  if (PathExists(path)) return true;
  return platform::files::MakeFolders(Native(path));
}

ModuleHandle CurrentModule() {
  // The address of a static byte gives a unique non-null handle that passes the null check in
  // ExtractResourceToFile.
  static const char kThisModule = 0;
  return &kThisModule;
}

std::uint32_t ExtractResourceToFile(ModuleHandle module, std::wstring_view resource_name,
                                    std::wstring_view target_path, std::wstring_view resource_type) {
  if (!module || resource_name.empty() || target_path.empty() || resource_type.empty()) {
    return kErrorInvalidParameter;
  }
  const std::wstring folder = platform::machine::winpath::Parent(target_path);
  // A folder that cannot be made shows as the missing folder below.
  if (!folder.empty() && !PathExists(folder)) (void)CreateDirectoryIfMissing(folder);

  // The type and name are looked up in UTF-8 form; an absent resource gives 1814 and a zero-length
  // one gives 1812.
  auto bytes = platform::resources::FindResource(platform::text::WideToUtf8(resource_type),
                                      platform::text::WideToUtf8(resource_name));
  if (!bytes) return kErrorResourceNameNotFound;
  if (bytes->empty()) return kErrorResourceDataNotFound;

  const platform::files::NativePath target = Native(target_path);
  if (target.empty()) return kErrorPathNotFound;
  // Checked after the attempt to create the folder, so a folder that still does not exist yields
  // 3.
  if (!platform::files::IsFolder(target.parent_path())) return kErrorPathNotFound;
  // A folder at the target path cannot be replaced by a file and is reported as access denied (5).
  if (platform::files::IsFolder(target)) return kErrorAccessDenied;

  // Replaced whole, so no half-written file is ever left. A file whose folder was not synced is
  // in place, as a written file is on Windows before it is flushed.
  std::error_code ec;
  const std::string_view data(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (platform::files::ReplaceFile(target, data, &ec, 0644) == platform::files::ReplaceResult::kUnchanged) {
    const int code = ec.value();
    // Out-of-space, I/O, quota and file-too-large errors become 29; every other failure, such as a
    // permission error, becomes 5.
    return code == ENOSPC || code == EIO || code == EDQUOT || code == EFBIG ? kErrorWriteFault : kErrorAccessDenied;
  }
  return 0;
}

void SetShellFolderResolverForTesting(std::function<std::optional<std::wstring>(int)> resolver) {
  ShellCache& cache = Cache();
  std::unique_lock<std::shared_mutex> lock(cache.mu);
  cache.resolver = std::move(resolver);
  // The map is cleared in the same locked step, so no path resolved through the previous resolver
  // outlives the swap.
  cache.folders.clear();
}

}  // namespace base
