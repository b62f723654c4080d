// The installer's setting switches under the product's settings key, their built-in defaults,
// the uninstall entry's values and the installer's own file version.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

using SwitchDefaults = std::unordered_map<std::string, std::int64_t>;

// "AppStoreAutoStartSwitch" 1, "CobbletAutoStartSwitch" 1.
const SwitchDefaults& AutoStartSwitchDefaults();
// The product's fifteen setting-switch defaults ("PreDownloadSwitch" 1, ...).
const SwitchDefaults& SettingSwitchDefaults();

// HKLM "AppStoreAutoStartSwitch", default 1.
std::int64_t GetAppStoreAutoStartSwitch();
// Sets the marker "bugfix.switch.autostart.mark" once, then writes 1 when enabled is 1, else 0.
void SetAppStoreAutoStartSwitch(int enabled);
// HKCU "PreDownloadSwitch", default 1.
std::int64_t GetPreDownloadSwitch();

// Five REG_SZ values under HKLM SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\<key_name>;
// all are attempted, true only when all succeeded.
bool WriteUninstallEntry(std::wstring_view key_name, std::wstring_view uninstall_string,
                         std::wstring_view display_icon, std::wstring_view display_name,
                         std::wstring_view display_version, std::wstring_view publisher);

// The file version "a.b.c.d" of the program (or library) that holds this code, from its version
// record (pn_file_version); "1.0.0.0" when it has none or it cannot be read.
std::string GetSelfFileVersion();
