/*
 * Registers the .apk file type under both the per-user and the machine classes roots, creates the
 * launcher's shortcuts, and names the installer's single-instance mutex. CreateLauncherShortcut
 * fills a ShortcutInfo with a bare file name and hands it to a folder op such as
 * PlaceDesktopShortcut. The op joins the name to its shell folder, and PlaceInFolder then steers
 * around a foreign file of that name before SaveShortcutFile writes the link. Acquire and Release
 * recompute the mutex name from the same arguments, so they must be called with matching values.
 */
#include "src/tool/shell_integration.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "platform/files/file_info.h"
#include "platform/files/remove.h"
#include "platform/machine/machine.h"
#include "platform/machine/win_path.h"
#include "platform/shell/shell_link.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/command_line_util.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/mutex_util.h"
#include "src/common/base/registry_mark.h"
#include "src/common/base/registry_util.h"
#include "src/common/base/shell_folder.h"

namespace {

// The ProgID that each root's .apk default value must name; a root already naming it is not
// rewritten.
constexpr wchar_t kProgId[] = L"Cobblet.apk";
constexpr wchar_t kDefaultLinkName[] = L"墨帆玩舍-畅玩手机游戏";

// The component path, not the version path launch_market uses, so the launcher is looked up in the
// component's top folder.
std::wstring LauncherFolder() { return MultiInst::GetInstance().GetComponentPath(kComponentEmulator, false); }
std::wstring LauncherPath() { return platform::machine::winpath::Join(LauncherFolder(), L"PlaynookLauncher.exe"); }

bool Exists(const std::wstring& path) {
  return platform::files::EntryExists(path);
}

// Client type 4 gets its own desktop name; every other type gets the default name.
std::wstring DesktopLinkName() {
  return MultiInst::GetInstance().GetClientType() == 4 ? L"星仓：小游戏盒子" : kDefaultLinkName;
}

// info.file_path arrives as a bare name and leaves as the full path actually written. An existing
// shortcut whose target contains the product name is overwritten in place. Any other file keeps
// its place: the name gets a suffix before the extension, so "a.lnk" becomes "a-<suffix>.lnk", and
// whatever already lies at that path is deleted first.
bool PlaceInFolder(ShortcutInfo& info, const std::wstring& folder) {
  if (folder.empty()) return false;
  info.file_path = platform::machine::winpath::Join(folder, info.file_path);
  if (Exists(info.file_path) && !IsProductShortcut(info.file_path)) {
    std::wstring name = platform::machine::winpath::FileName(info.file_path);
    std::wstring stem = name, ext;
    if (auto dot = name.rfind(L'.'); dot != std::wstring::npos) {
      stem = name.substr(0, dot);
      ext = name.substr(dot);
    }
    info.file_path = platform::machine::winpath::Join(folder, stem + L"-手机版" + ext);
    platform::files::RemoveFile(info.file_path);
  }
  return SaveShortcutFile(info);
}

}  // namespace

// %1 is the shell's placeholder for the opened file's path.
std::wstring ApkOpenCommand() {
  // The launcher's path is quoted so that a folder with blanks stays one argument.
  return fmt::format(L"{} {}", base::QuoteArgW(LauncherPath()),
                     base::BuildCommandLine({{"from", "13"}, {"launch-proc-name", "Playnook.exe"}, {"local-install", "%1"}}));
}

bool RegisterApkAssociation() {
  const int client_type = MultiInst::GetInstance().GetClientType();
  // Other client types write nothing and report false.
  if (client_type != 0 && client_type != 2) return false;
  const base::RegRoot roots[] = {base::kHkeyCurrentUser, base::kHkeyLocalMachine};
  bool ok = true, changed = false;
  for (auto root : roots) {
    // changed records only whether some root's extension value had to be rewritten; the ProgID
    // keys below are written every time.
    if (base::RegReadString(root, L"Software\\Classes\\.apk", L"", L"DEFAULT_VALUE") == kProgId) continue;
    // The write comes before && ok, so one failure does not stop the later writes.
    ok = base::RegWriteString(root, L"Software\\Classes\\.apk", L"", kProgId) && ok;
    changed = true;
  }
  const std::wstring icon = platform::machine::winpath::Join(LauncherFolder(), L"apk.ico");
  const std::wstring command = ApkOpenCommand();
  const std::pair<const wchar_t*, std::wstring> writes[] = {
      {L"Software\\Classes\\Cobblet.apk\\DefaultIcon", icon},
      {L"Software\\Classes\\Cobblet.apk\\shell\\open\\command", command},
      {L"Software\\Classes\\Cobblet.apk\\shell\\使用墨帆星仓打开\\command", command},
  };
  for (const auto& [key, data] : writes) {
    // Each of the three keys goes to both roots: six writes here, plus up to two above.
    for (auto root : roots) ok = base::RegWriteString(root, key, L"", data) && ok;
  }
  // No shell caches associations here, so there is nobody to tell about the change.
  if (changed) APP_LOG("apk association changed");
  return ok;
}

bool CreateLauncherShortcut(const ShortcutFolderOp& place, int from) {
  ShortcutInfo info;
  info.arguments = base::BuildCommandLine({{"from", std::to_string(from)}, {"launch-proc-name", "Playnook.exe"}});
  info.file_path = std::wstring(kDefaultLinkName) + L".lnk";
  info.target = LauncherPath();
  // The desktop form (from 2) uses the client-dependent name and records it as LastLnk. LastLnk is
  // written before place runs, even when placing then fails.
  if (from == 2) {
    const std::wstring name = DesktopLinkName();
    info.file_path = name + L".lnk";
    base::RegWriteString(base::kHkeyCurrentUser, MultiInst::GetInstance().GetEnvRegistryKey() + L"\\Values", L"LastLnk",
                         name);
  }
  return place(info);
}

bool CreateDesktopShortcut() {
  if (!CreateLauncherShortcut(PlaceDesktopShortcut, 2)) return false;
  RegistryMark(kDesktopLinkMark).Set();
  return true;
}

// The per-user desktop; a failure to create the folder surfaces only as a failed save.
bool PlaceDesktopShortcut(ShortcutInfo& info) {
  auto folder = base::GetShellFolderPath(base::kCsidlDesktop);
  if (!folder) return false;
  base::CreateDirectoryIfMissing(*folder);
  return PlaceInFolder(info, *folder);
}

// The all-users programs folder, unlike the per-user desktop above.
bool PlaceStartMenuShortcut(ShortcutInfo& info) {
  auto folder = base::GetShellFolderPath(base::kCsidlCommonPrograms);
  if (!folder) return false;
  base::CreateDirectoryIfMissing(*folder);
  return PlaceInFolder(info, *folder);
}

// An unreadable link counts as foreign; the match is a case-sensitive substring of the target.
bool IsProductShortcut(const std::wstring& file_path) {
  auto link = platform::shell::LoadShellLink(file_path);
  return link && link->target.find(L"Playnook") != std::wstring::npos;
}

// info.file_path must already be a full path, as PlaceInFolder makes it.
bool SaveShortcutFile(const ShortcutInfo& info) {
  platform::shell::ShellLink link;
  link.target = info.target;
  link.description = info.description;
  link.arguments = info.arguments;
  link.icon_location = info.icon;
  return platform::shell::SaveShellLink(info.file_path, link);
}

// global must point to a writable bool. Action 1 gets a per-channel name, for example the exe name
// followed by "-7" for channel 7, global only when elevated. Every other action shares the plain
// exe name in the global namespace.
std::string InstallerMutexName(uint64_t channel_id, int install_action, bool elevated, bool* global) {
  if (install_action == 1) {
    *global = elevated;
    return fmt::format("{}-{}", "PlaynookInstaller.exe", channel_id);
  }
  *global = true;
  return "PlaynookInstaller.exe";
}

base::NamedMutexResult AcquireInstallerMutex(uint64_t channel_id, int install_action, bool elevated, int* error) {
  bool global = false;
  const std::string name = InstallerMutexName(channel_id, install_action, elevated, &global);
  return base::CreateNamedMutexChecked(name, global, error);
}

// Passing different values than at acquisition yields a different name and closes nothing held.
bool ReleaseInstallerMutex(uint64_t channel_id, int install_action, bool elevated) {
  bool global = false;
  const std::string name = InstallerMutexName(channel_id, install_action, elevated, &global);
  return base::CloseNamedMutex(name, global);
}
