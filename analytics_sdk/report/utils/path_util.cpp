/*
 * Windows-style path helpers built on the platform's native paths. Every check that touches the
 * disk first maps the Windows path to a native one and treats an empty mapping as absence. Folder
 * creation normalises the path first, then walks it one backslash at a time and creates each
 * missing level.
 */
#include "analytics_sdk/report/utils/path_util.h"

#include "platform/files/file_info.h"
#include "platform/files/folders.h"
#include "platform/machine/known_folders.h"
#include "platform/process/process.h"

namespace Vintor::utils {

platform::files::NativePath NativePath(const std::wstring& windows_path) {
  return platform::files::ToNative(windows_path);
}

bool IsDirectoryExist(const std::wstring& path) {
  if (path.empty()) return false;
  std::wstring p = path;
  // "C:\\" keeps its backslash, "C:" gains one, and "C:\\a\\" loses its trailing one, so each form
  // names the folder itself.
  bool drive_root = p.size() >= 2 && p.compare(p.size() - 2, 2, L":\\") == 0;
  if (!drive_root) {
    if (p.back() == L':') p += L'\\';
    else if (p.back() == L'\\') p.pop_back();
  }
  const platform::files::NativePath native = NativePath(p);
  return !native.empty() && platform::files::IsFolder(native);
}

std::wstring GetAppDataFolder() {
  std::wstring folder = platform::machine::GetKnownFolder(platform::machine::KnownFolder::kRoamingAppData, true);
  // The folder is returned even when its creation fails.
  if (!folder.empty() && !IsDirectoryExist(folder)) CreateDirectoryTree(folder);
  return folder;
}

void NormalizePath(std::wstring& path) {
  for (auto& c : path) {
    if (c == L'/') c = L'\\';
  }
  std::wstring out;
  out.reserve(path.size());
  for (wchar_t c : path) {
    // Example: "a//b/\\c" becomes "a\\b\\c". A leading "\\\\" also collapses to a single
    // backslash.
    if (c == L'\\' && !out.empty() && out.back() == L'\\') continue;
    out += c;
  }
  path.swap(out);
}

void AppendBackslash(std::wstring& path) {
  NormalizePath(path);
  if (path.empty() || path.back() != L'\\') path += L'\\';
}

bool CreateDirectoryTree(const std::wstring& path) {
  if (path.empty()) return false;
  std::wstring copy = path;
  NormalizePath(copy);
  size_t first = copy.find(L'\\');
  if (first == std::wstring::npos || first <= 1) return false;
  AppendBackslash(copy);
  // "C:\\a\\b" becomes "C:\\a\\b\\", and the loop visits "C:", "C:\\a" and then "C:\\a\\b".
  for (size_t pos = copy.find(L'\\'); pos != std::wstring::npos; pos = copy.find(L'\\', pos + 1)) {
    std::wstring folder = copy.substr(0, pos);
    if (folder.size() == 2 && folder[1] == L':') continue;  // the drive root
    if (IsDirectoryExist(folder)) continue;
    const platform::files::NativePath native = NativePath(folder);
    if (native.empty() || !platform::files::MakeFolder(native)) {
      // A failed creation still succeeds when the folder exists afterwards, made by another caller
      // in the meantime.
      if (!IsDirectoryExist(folder)) return false;
    }
  }
  return true;
}

bool CreateParentDirectory(const std::wstring& file_path) {
  std::wstring copy = file_path;
  NormalizePath(copy);
  size_t last = copy.rfind(L'\\');
  return CreateDirectoryTree(last == std::wstring::npos ? std::wstring() : copy.substr(0, last));
}

std::wstring GetExeFileName() {
  // Computed on the first call and reused after that.
  static const std::wstring name = platform::process::CurrentExeNativePath().filename().wstring();
  return name;
}

}  // namespace Vintor::utils
