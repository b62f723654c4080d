/*
 * Maps each KnownFolder to its fixed Windows path, with per-user ones under C:\Users\<user name>,
 * and optionally creates the folder on the mapped native drive. GetKnownFolder judges success only
 * by the final directory check, not by CreateFolders' result.
 */
#include "platform/machine/known_folders.h"

#include <sys/stat.h>

#include <filesystem>

#include "platform/machine/machine.h"
#include "platform/machine/win_path.h"

namespace platform::machine {
namespace {

std::wstring Profile() { return L"C:\\Users\\" + UserName(); }

std::wstring Roaming() { return Profile() + L"\\AppData\\Roaming"; }

std::wstring Path(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::kWindows: return L"C:\\Windows";
    case KnownFolder::kSystem: return L"C:\\Windows\\System32";
    case KnownFolder::kProgramFiles: return L"C:\\Program Files";
    case KnownFolder::kProgramFilesX86: return L"C:\\Program Files (x86)";
    case KnownFolder::kProgramData: return L"C:\\ProgramData";
    case KnownFolder::kUserProfile: return Profile();
    case KnownFolder::kRoamingAppData: return Roaming();
    case KnownFolder::kLocalAppData: return Profile() + L"\\AppData\\Local";
    case KnownFolder::kTemp: return Profile() + L"\\AppData\\Local\\Temp";
    case KnownFolder::kDesktop: return Profile() + L"\\Desktop";
    case KnownFolder::kCommonDesktop: return L"C:\\Users\\Public\\Desktop";
    case KnownFolder::kStartMenu: return Roaming() + L"\\Microsoft\\Windows\\Start Menu";
    case KnownFolder::kPrograms: return Roaming() + L"\\Microsoft\\Windows\\Start Menu\\Programs";
    case KnownFolder::kCommonStartMenu: return L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu";
    case KnownFolder::kCommonPrograms: return L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
  }
  // Reached only for values outside the enumeration.
  return {};
}

}  // namespace

std::wstring GetKnownFolder(KnownFolder folder, bool create) {
  std::wstring path = Path(folder);
  if (!create) return path;
  std::filesystem::path native = ToNativePath(path);
  std::error_code ec;
  CreateFolders(native, ec);
  // A folder that exists afterwards counts as success, whether made now or earlier.
  if (!std::filesystem::is_directory(native, ec)) return {};
  if (folder == KnownFolder::kTemp) {
    // The temp folder is private to its user; refuse one that is a link or open to others.
    struct stat st;
    // lstat does not follow links, so a link to a directory fails S_ISDIR and is refused.
    if (::lstat(native.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    // Any group or other bit triggers a chmod: mode 0755 gives 0755 & 077 = 055, so the folder
    // becomes 0700.
    if ((st.st_mode & 077) != 0 && ::chmod(native.c_str(), 0700) != 0) return {};
  }
  return path;
}

}  // namespace platform::machine
