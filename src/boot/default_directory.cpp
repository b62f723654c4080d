/*
 * Picks a drive letter and builds the install, data and component directories of the
 * configuration. With an SDK install or an install folder option the disk chooser gives the
 * letter; otherwise the sorted disk list does, with C as the fallback. A folder option replaces
 * the default install or component folder only when, once normalised, IsUsableFolder accepts it,
 * and the data folder is always the default one.
 */
#include "src/boot/default_directory.h"

#include <cwctype>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "platform/machine/machine.h"
#include "platform/machine/win_path.h"
#include "platform/text/text.h"
#include "src/common/base/app_logger.h"
#include "src/common/sysinfo/disk_info.h"
#include "src/global_config.h"

namespace {

std::string DiskListText(const std::vector<base::DiskInfo>& disks) {
  std::string out;
  for (const auto& d : disks) {
    if (!out.empty()) out += " | ";
    out += fmt::format("[Root:{}][Total:{}][Free:{}][System:{}][SSD:{}][USB:{}][Enough:{}]",
                       platform::text::WideToUtf8(d.root), d.total_bytes, d.free_bytes, d.is_system_drive ? "Y" : "N",
                       d.is_ssd ? "Y" : "N", d.is_usb ? "Y" : "N", d.enough_space ? "Y" : "N");
  }
  return out;
}

wchar_t SuitableDiskLetter(const GlobalConfig& config) {
  if (!config.install_directory_option.empty()) {
    // Upper-cased so that an option such as "d:\games" asks the chooser for drive D.
    const wchar_t letter = static_cast<wchar_t>(std::towupper(config.install_directory_option[0]));
    auto [expected, actual] = base::ChooseInstallDiskFor(letter);
    // The actual choice is used only when its strategy is 10; otherwise the expected drive is
    // returned.
    const wchar_t chosen = actual.strategy == 10 ? actual.drive_letter : expected.drive_letter;
    APP_LOG("GetSuitableDisk expected disk:{} strategy:{} actual: disk:{}", static_cast<char>(expected.drive_letter),
            expected.strategy, static_cast<char>(actual.drive_letter));
    return chosen;
  }
  auto choice = base::ChooseInstallDisk();
  APP_LOG("GetSuitableDisk disk:{} strategy:{}", static_cast<char>(choice.drive_letter), choice.strategy);
  return choice.drive_letter;
}

std::wstring ChooseFolder(const std::wstring& option, const std::wstring& fallback) {
  const std::wstring path = NormalizeFolderPath(option);
  // A usable path has already been created by IsUsableFolder; anything else falls back to the
  // default as a whole.
  return IsUsableFolder(path) ? path : fallback;
}

}  // namespace

// Trailing separators are stripped, then a bare drive gets its "\" back, so "D:/" ends as "D:\"
// and names the root rather than a drive-relative path.
std::wstring NormalizeFolderPath(const std::wstring& path) {
  std::wstring p = path;
  for (auto& c : p) {
    if (c == L'/') c = L'\\';
  }
  p = platform::winpath::Normalize(p);
  while (!p.empty() && p.back() == L'\\') p.pop_back();
  if (!p.empty() && p.back() == L':') p += L'\\';
  return p;
}

bool IsUsableFolder(const std::wstring& path) {
  if (path.empty()) return false;
  // Only absolute forms pass: a letter, a colon and a separator, or two leading backslashes;
  // "D:games" and "\games" are refused before the file system is touched.
  const bool drive = path.size() >= 2 && std::iswalpha(path[0]) && path[1] == L':';
  if (drive) {
    if (path.size() < 3 || (path[2] != L'\\' && path[2] != L'/')) return false;
  } else if (!path.starts_with(L"\\\\")) {
    return false;
  }
  const auto native = platform::ToNativePath(path);
  if (native.empty()) return false;
  std::error_code ec;
  // An existing directory is accepted as it is; otherwise the whole chain is created, and a path
  // that names an existing file fails both tests.
  if (std::filesystem::is_directory(native, ec)) return true;
  return std::filesystem::create_directories(native, ec) && !ec;
}

void InitDefaultDirectory(GlobalConfig& config) {
  wchar_t letter = L'C';
  if (config.install_by_sdk != 0 || !config.install_directory_option.empty()) {
    letter = SuitableDiskLetter(config);
  } else {
    auto disks = base::GetDiskInfoList(config.required_disk_space.load());
    base::SortDiskInfoList(disks.begin(), disks.end());
    // An empty disk list, or a first entry with an empty root, keeps the C default.
    if (!disks.empty() && !disks.front().root.empty()) letter = disks.front().root[0];
    APP_LOG("[DiskInfoList]: {}", DiskListText(disks));
  }
  // Both folders sit under Program Files on the chosen drive; the component folder defaults to a
  // subfolder of the data folder.
  const std::wstring install = fmt::format(L"{}:\\Program Files\\{}\\{}", letter, L"Morvane", L"Playnook");
  const std::wstring data = fmt::format(L"{}:\\Program Files\\{}\\{}", letter, L"Morvane", L"PlaynookData");
  std::wstring component = platform::winpath::Join(data, L"Component");
  if (!config.download_directory_option.empty()) component = ChooseFolder(config.download_directory_option, component);
  std::wstring install_dir = install;
  if (!config.install_directory_option.empty()) install_dir = ChooseFolder(config.install_directory_option, install);
  config.SetInstallDirectory(install_dir);
  config.SetDataDirectory(data);
  config.SetComponentDirectory(component);
}
