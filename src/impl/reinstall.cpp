/*
 * Carries out the switch to normal mode. Reinstall::Main reads the install source from
 * GlobalConfig and turns it into SwitchModeOptions. It then runs SwitchToNormalMode, which
 * restores the store's module from its backup before anything else. After that it creates
 * shortcuts, registers the .apk association, the context menu and the uninstall entry, and sends
 * the show request and the query after it. Only the restore decides success; a later step's
 * failure is only logged. The Windows version for RegisterContextMenu sits in a mutex-guarded
 * global that, in this file, only SetNtVersionForTesting assigns, so without it no context-menu
 * registration runs.
 */
#include "src/impl/reinstall.h"

#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "platform/files/file_info.h"
#include "platform/files/folders.h"
#include "platform/files/remove.h"
#include "platform/files/replace_file.h"
#include "platform/machine/known_folders.h"
#include "platform/machine/machine.h"
#include "platform/machine/win_path.h"
#include "platform/text/text.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/retry_call.h"
#include "src/common/base/shell_util.h"
#include "src/common/ipc/ipc_context.h"
#include "src/common/ipc/ipc_packet.h"
#include "src/events/installer_events.h"
#include "src/global_config.h"
#include "src/impl/uninstall_entry.h"
#include "src/tool/shell_integration.h"

namespace files = platform::files;
using platform::machine::winpath::Join;
using platform::text::WideToUtf8;

namespace {

// Message id of the show request built in SendStoreShowRequest.
constexpr std::int32_t kShowStoreMsgId = 10011;
// Passed to RetryCall as the number of tries of CopyBackupOverModule and the wait between them.
constexpr std::int32_t kRestoreTries = 3;
constexpr std::int32_t kRestoreIntervalMs = 1000;
// Timeout given to ShellExecuteAndWait for each registration program.
constexpr std::uint32_t kRegisterTimeoutMs = 15000;

// Guards g_nt_version, so a test setting the version and a registration reading it never race;
// CurrentNtVersion returns a copy taken under the lock.
std::mutex g_nt_version_mutex;
std::optional<NtVersion> g_nt_version;

std::optional<NtVersion> CurrentNtVersion() {
  std::lock_guard<std::mutex> lock(g_nt_version_mutex);
  return g_nt_version;
}

// The engine component's versioned folder from MultiInst; create says whether a missing folder is
// made. The module path passes false, the registration paths true.
std::wstring EngineVersionFolder(bool create) {
  return MultiInst::GetInstance().GetComponentVersionPath(kComponentEmulator, create);
}

// One try of the restore: the module replaced whole by a copy of the backup. False with the
// reason in *why.
bool CopyBackupOverModule(const files::NativePath& backup, const files::NativePath& module, std::string* why) {
  // The backup is checked before the module is touched, so a missing, linked or non-file backup
  // fails the try with the module left as it was.
  switch (files::TypeOf(backup)) {
    case files::EntryType::kNotFound: *why = "the backup is missing"; return false;
    case files::EntryType::kLink: *why = "the backup is a link"; return false;
    case files::EntryType::kFile: break;
    default: *why = "the backup is not a regular file"; return false;
  }
  // A folder that cannot be made fails the replacement below, which says why.
  (void)files::MakeFolders(module.parent_path());
  // The result of this removal is not checked, so a leftover that is absent changes nothing.
  files::RemoveFile(module.string() + ".restoring");  // the temporary name of earlier versions
  std::error_code ec;
  // kUnchanged means the module was not replaced, so this try fails with the copy's error and
  // RetryCall may call again.
  switch (files::ReplaceFileWithCopy(module, backup, &ec, 0644)) {
    case files::ReplaceResult::kReplaced: return true;
    case files::ReplaceResult::kUnchanged: *why = "copy failed: " + ec.message(); return false;
    case files::ReplaceResult::kReplacedNotDurable:
      // The module is restored; trying again would only copy it once more.
      APP_LOG("restore module: copied, its folder not synced: {}", ec.message());
      return true;
  }
  // Reached only for a ReplaceResult not handled above; the try fails and *why keeps its earlier
  // text.
  return false;
}

// Starts a registration program hidden and waits at most 15 s; success when it started and
// exited with 0.
bool RunRegistration(const std::wstring& program, const std::wstring& parameters) {
  // Both a nonzero launch result and a nonzero exit code fail. For example, result 0 with exit
  // code 3 is logged and returns false.
  uint32_t exit_code = 0;
  const uint32_t result =
      base::ShellExecuteAndWait(program, parameters, &exit_code, true, L"", base::kSwHide, kRegisterTimeoutMs);
  if (result != 0 || exit_code != 0) {
    APP_LOG("register context menu: {} {} fail, result {}, exit code {}", WideToUtf8(program), WideToUtf8(parameters),
            result, exit_code);
    return false;
  }
  return true;
}

}  // namespace

// Options from MakeSwitchModeOptions always hold both members, so pull-up type 2 gives
// {"show_main_window":true,"show_tray":false}.
void to_json(nlohmann::json& j, const StoreShowParams& params) {
  j = nlohmann::json::object();
  if (params.show_tray) j["show_tray"] = *params.show_tray;
  if (params.show_main_window) j["show_main_window"] = *params.show_main_window;
}

SwitchModeOptions MakeSwitchModeOptions(std::optional<std::uint32_t> create_desktop_link,
                                        std::optional<std::uint32_t> create_start_menu_link,
                                        std::optional<int> pullup_type) {
  // An absent value takes the install source's default (links on, pull-up type 1).
  const int pullup = pullup_type.value_or(1);
  SwitchModeOptions options;
  // Only exactly 1 turns a link on: 0 or 2 gives false. For pull-up type 3 both show flags are
  // false; for type 2 only the main window is shown.
  options.create_desktop_link = create_desktop_link.value_or(1) == 1;
  options.create_start_menu_link = create_start_menu_link.value_or(1) == 1;
  options.show_tray = pullup == 1;
  options.show_main_window = pullup != 3;
  return options;
}

// The module path passes create=false, so asking for it never makes the engine folder. The backup
// lives in the app-data folder, outside the versioned folder.
std::wstring GetStoreUiDllPath() { return Join(EngineVersionFolder(false), L"store_ui_dll.dll"); }

std::wstring GetStoreUiBackupPath() { return Join(MultiInst::GetInstance().app_data_folder(), L"cobblet.bak"); }

std::wstring GetWin11ContextMenuAppPath() {
  return Join(Join(EngineVersionFolder(true), L"win11_context_menu"), L"ZUdavoContextMenuApp.exe");
}

std::wstring GetContextMenuExtPath() { return Join(EngineVersionFolder(true), L"context_menu_ext.dll"); }

std::wstring GetAiAssistantContextMenuPath() {
  return Join(EngineVersionFolder(true), L"CobbletAiAssistantContextMenu.dll");
}

std::wstring GetRegsvr32Path() { return base::SystemRegsvr32Path(); }

void SetNtVersionForTesting(std::optional<NtVersion> version) {
  std::lock_guard<std::mutex> lock(g_nt_version_mutex);
  g_nt_version = version;
}

namespace store_ui::support {

bool RestoreStoreUiDll() {
  const std::wstring module = GetStoreUiDllPath();
  const std::wstring backup = GetStoreUiBackupPath();
  const files::NativePath native_module = files::ToNative(module);
  const files::NativePath native_backup = files::ToNative(backup);
  // Stays "no path" when a native path is empty and no try runs; otherwise it holds the reason of
  // the last failed try.
  std::string why = "no path";
  const bool restored = !native_module.empty() && !native_backup.empty() &&
                        RetryCall([&] { return CopyBackupOverModule(native_backup, native_module, &why); },
                                  kRestoreTries, kRestoreIntervalMs);
  if (restored) {
    APP_LOG("store ui module restored from {}", WideToUtf8(backup));
  } else {
    APP_LOG("restore store ui module fail: {} -> {}: {}", WideToUtf8(backup), WideToUtf8(module), why);
  }
  return restored;
}

}  // namespace store_ui::support

bool RegisterContextMenu() {
  const std::optional<NtVersion> version = CurrentNtVersion();
  if (!version) {
    APP_LOG("windows version unknown, context menu not registered");
    return true;
  }
  // Only the low 16 bits of build are compared. For example, 0x10005A28 gives 0x5A28 = 23080,
  // which passes the 22000 check.
  const std::uint32_t build = version->build & 0xFFFF;
  bool ok = true;
  if (version->major == 10 && build >= 22000) {
    ok = RunRegistration(GetWin11ContextMenuAppPath(), L"/i");
  }
  // On 10.0 build 22000 or later both registrations run. The regsvr32 call comes before "&& ok",
  // so it runs even after the first one failed, and ok is false when either fails.
  if (version->major > 9 || (version->major == 6 && version->minor == 4)) {
    ok = RunRegistration(GetRegsvr32Path(), fmt::format(L"/s \"{}\"", GetContextMenuExtPath())) && ok;
  }
  const std::wstring assistant = GetAiAssistantContextMenuPath();
  // Registered only when its file exists, and its result is only logged, so it never changes the
  // return value.
  if (files::Exists(assistant)) {
    const uint32_t result = base::RegisterComServer(assistant);
    if (result != 0) APP_LOG("register {} fail: {}", WideToUtf8(assistant), result);
  }
  return ok;
}

bool SendStoreShowRequest(const SwitchModeOptions& options) {
  const nlohmann::json data = StoreShowParams{options.show_tray, options.show_main_window};
  auto packet = ipc::MakePacket(ipc::kPralAppstore, kShowStoreMsgId, data, true);
  // Whether the packet was queued; SwitchToNormalMode does not use this value.
  const bool sent = ipc::SendPacket(packet, true);
  APP_LOG("show store {}: {}", data.dump(), sent ? "sent" : "not sent");
  return sent;
}

ipc::IpcQueryResult QueryAfterSwitch(ipc::ClientType to, std::uint64_t timeout_ms) {
  // The request body is JSON null, and the unsigned timeout is converted to the signed type
  // QuerySync takes.
  return ipc::IpcQuerier::QuerySync(to, ipc::kQuery70001, nullptr, static_cast<std::int64_t>(timeout_ms));
}

bool SwitchToNormalMode(const std::wstring& version, const SwitchModeOptions& options) {
  // The restore comes first, so a false return here leaves shortcuts, registrations and the entry
  // untouched. Past it, the function returns true whatever the later steps report.
  if (!store_ui::support::RestoreStoreUiDll()) return false;
  if (options.create_desktop_link && !CreateDesktopShortcut()) APP_LOG("switch mode: desktop shortcut fail");
  if (options.create_start_menu_link && !CreateLauncherShortcut(PlaceStartMenuShortcut, 4)) {
    APP_LOG("switch mode: start menu shortcut fail");
  }
  if (!RegisterApkAssociation()) APP_LOG("switch mode: apk association fail");
  if (!RegisterContextMenu()) APP_LOG("switch mode: context menu fail");
  // false writes the full product's entry, not the engine-only one.
  if (!RegisterUninstall(version, false)) APP_LOG("switch mode: uninstall entry fail");
  SendStoreShowRequest(options);
  const ipc::IpcQueryResult query = QueryAfterSwitch(kSwitchQueryRole, kSwitchQueryTimeoutMs);
  APP_LOG("query {} to {}: code {}", static_cast<int>(ipc::kQuery70001), static_cast<int>(kSwitchQueryRole),
          query.code);
  return true;
}

Reinstall::Reinstall(std::weak_ptr<IInstallNotify> notify) : InstallImpl(std::move(notify)) {}

int32_t Reinstall::Main() {
  NotifyStart();
  // A stop that gave up before the switch began leaves everything as it was.
  if (!EnterInstallStage()) {
    StoreExitCode(kInstCancelled);
    NotifyCancel();
    return kInstCancelled;
  }
  NotifyInstallStart();
  GlobalConfig& config = GlobalConfig::GetInstance();
  const InstallConfig& source = config.options().install_config;
  const SwitchModeOptions options =
      MakeSwitchModeOptions(source.create_desktop_link, source.create_start_menu_link, source.pullup_type);
  // Written to the uninstall entry: the install source's value when the member holds one,
  // otherwise the session's main version, converted from UTF-8.
  const std::wstring version =
      platform::text::Utf8ToWide(source.cobblet_main_version.value_or(config.session().GetMainVersion()));
  if (SwitchToNormalMode(version, options)) {
    ReportInstallComplete(0, 0);
    NotifyInstallEnd();
    NotifyComplete();
    return kInstSuccess;
  }
  APP_LOG("switch to normal mode fail");
  // Failure order: exit code stored, error detail and completion reported with the same code, and
  // the front end told last.
  StoreExitCode(kInstSwitchModeFailed);
  ErrorDetail detail;
  detail.error_code = kInstSwitchModeFailed;
  ReportError(detail);
  ReportInstallComplete(kInstSwitchModeFailed, 0);
  NotifyError();
  return kInstSwitchModeFailed;
}
