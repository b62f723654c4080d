/*
 * Reads and writes the installer's switches as 64-bit registry values under the settings key that
 * MultiInst returns. When a value is absent, it falls back to a default table built on first use
 * and shared process-wide. Getters look their default up by name, so a name missing from the table
 * yields 0. The auto-start switch lives in the machine hive and the pre-download switch in the
 * user hive. The code also writes the five strings of an uninstall entry and formats the file
 * version of the module that holds this code.
 */
#include "src/common/base/setting_switch.h"

#include <fmt/format.h>


#include "platform/process/process.h"
#include "platform/version/file_version.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_mark.h"
#include "src/common/base/registry_util.h"

namespace {

constexpr wchar_t kAppStoreAutoStart[] = L"AppStoreAutoStartSwitch";
constexpr wchar_t kPreDownload[] = L"PreDownloadSwitch";

// A name absent from the table defaults to 0, e.g. looking up "PreDownloadSwitch" in the
// auto-start table gives 0.
std::int64_t DefaultOf(const SwitchDefaults& table, const char* name) {
  auto it = table.find(name);
  return it == table.end() ? 0 : it->second;
}

}  // namespace

const SwitchDefaults& AutoStartSwitchDefaults() {
  // Allocated once and never deleted, so the returned reference stays valid even while other
  // statics are destroyed at exit.
  static const auto* table = new SwitchDefaults{{"AppStoreAutoStartSwitch", 1}, {"CobbletAutoStartSwitch", 1}};
  return *table;
}

const SwitchDefaults& SettingSwitchDefaults() {
  static const auto* table = new SwitchDefaults{
      {"CobbletUpgradeOption", 1},       {"NotificationOption", 1},
      {"AppStoreCloseOption", 0},        {"BossKey", 0},
      {"AiHotKeyOption", 1},             {"AiDocSeekerHotKeyOption", 0},
      {"BossKeyHideTaskbarTray", 0},     {"CreateAppShortcut", 1},
      {"AutoSilentUpdate", 1},           {"AppNotification", 1},
      {"DefaultReplaceLocalApk", 1},     {"PreDownloadSwitch", 1},
      {"PermanentlyQuitAiAssistant", 0}, {"EnableOpenVfsOnMarketStart", 0},
      {"AiDocSeekerEnableAiSearch", 0},
  };
  return *table;
}

std::int64_t GetAppStoreAutoStartSwitch() {
  return static_cast<std::int64_t>(
      base::RegReadQword(base::kHkeyLocalMachine, MultiInst::GetInstance().GetSettingsRegistryKey(),
                         kAppStoreAutoStart,
                         static_cast<std::uint64_t>(DefaultOf(AutoStartSwitchDefaults(), "AppStoreAutoStartSwitch"))));
}

void SetAppStoreAutoStartSwitch(int enabled) {
  RegistryMark mark(L"bugfix.switch.autostart.mark");
  // The marker is written only when absent and before the value, so it records that the switch has
  // been set at least once.
  if (!mark.Exists()) mark.Set();
  // Any value other than exactly 1 is stored as 0: passing 2 or -1 turns the switch off.
  base::RegWriteQword(base::kHkeyLocalMachine, MultiInst::GetInstance().GetSettingsRegistryKey(), kAppStoreAutoStart,
                      enabled == 1 ? 1 : 0);
}

std::int64_t GetPreDownloadSwitch() {
  return static_cast<std::int64_t>(
      base::RegReadQword(base::kHkeyCurrentUser, MultiInst::GetInstance().GetSettingsRegistryKey(), kPreDownload,
                         static_cast<std::uint64_t>(DefaultOf(SettingSwitchDefaults(), "PreDownloadSwitch"))));
}

bool WriteUninstallEntry(std::wstring_view key_name, std::wstring_view uninstall_string,
                         std::wstring_view display_icon, std::wstring_view display_name,
                         std::wstring_view display_version, std::wstring_view publisher) {
  const std::wstring key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + std::wstring(key_name);
  bool ok = true;
  // The bitwise &= does not short-circuit, so a failed write does not skip the writes after it.
  ok &= base::RegWriteString(base::kHkeyLocalMachine, key, L"DisplayIcon", display_icon);
  ok &= base::RegWriteString(base::kHkeyLocalMachine, key, L"DisplayName", display_name);
  ok &= base::RegWriteString(base::kHkeyLocalMachine, key, L"DisplayVersion", display_version);
  ok &= base::RegWriteString(base::kHkeyLocalMachine, key, L"Publisher", publisher);
  ok &= base::RegWriteString(base::kHkeyLocalMachine, key, L"UninstallString", uninstall_string);
  return ok;
}

std::string GetSelfFileVersion() {
  constexpr char kNone[] = "1.0.0.0";
  // The address of this function locates the binary that contains it, whether a program or a
  // library.
  const auto module =
      platform::process::ModulePathOf(reinterpret_cast<const void*>(&GetSelfFileVersion));
  if (module.empty()) return kNone;
  const std::optional<platform::version::FileVersionInfo> info = platform::version::ReadFileVersion(module);
  if (!info) return kNone;
  return fmt::format("{}.{}.{}.{}", info->version[0], info->version[1], info->version[2], info->version[3]);
}
