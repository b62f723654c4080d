// What the installer leaves in the shell (the .apk association, the launcher's shortcuts, the
// desktop-link marker and LastLnk) and the installer's single-instance mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "src/common/base/mutex_util.h"

struct ShortcutInfo {
  std::wstring target;
  std::wstring file_path;
  std::wstring arguments;
  std::wstring description;
  std::wstring icon;
};

using ShortcutFolderOp = std::function<bool(ShortcutInfo&)>;

inline constexpr wchar_t kDesktopLinkMark[] = L"zudavo.sdk.desktop_link.mark";

// True when all eight writes succeeded; acts only for client types 0 and 2.
bool RegisterApkAssociation();
// The launcher's open command for a path placeholder: quoted launcher path plus the options.
std::wstring ApkOpenCommand();

bool CreateLauncherShortcut(const ShortcutFolderOp& place, int from);
// The desktop shortcut; its marker is set only when the shortcut was written. False otherwise.
bool CreateDesktopShortcut();
bool PlaceDesktopShortcut(ShortcutInfo& info);
bool PlaceStartMenuShortcut(ShortcutInfo& info);
bool IsProductShortcut(const std::wstring& file_path);
bool SaveShortcutFile(const ShortcutInfo& info);

// The single-instance mutex's name for these values.
std::string InstallerMutexName(uint64_t channel_id, int install_action, bool elevated, bool* global);
// kAlreadyExists when another installer holds the mutex, kError (with *error, the system's error
// number) when it cannot be created.
base::NamedMutexResult AcquireInstallerMutex(uint64_t channel_id, int install_action, bool elevated,
                                             int* error = nullptr);
bool ReleaseInstallerMutex(uint64_t channel_id, int install_action, bool elevated);
