// The switch to normal mode: the worker for a product that is installed but not fully (the
// store's user-interface module missing). It downloads and extracts nothing: it restores the
// module from its backup, creates the shortcuts, registers the .apk association and the
// context-menu extensions, writes the uninstall entry and asks the running store to show
// itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "src/common/ipc/ipc_query.h"
#include "src/impl/install_impl.h"

struct SwitchModeOptions {
  bool create_desktop_link = false;
  bool create_start_menu_link = false;
  std::optional<bool> show_tray;
  std::optional<bool> show_main_window;
};

// What the store is asked to show (message 10011 to role 40001); a key is written only when
// its member is present.
struct StoreShowParams {
  std::optional<bool> show_tray;
  std::optional<bool> show_main_window;
};
void to_json(nlohmann::json& j, const StoreShowParams& params);

// The options of the switch from the install source: the two shortcut switches, the tray for
// pull-up type 1 and the main window for any pull-up type but 3.
SwitchModeOptions MakeSwitchModeOptions(std::optional<std::uint32_t> create_desktop_link,
                                        std::optional<std::uint32_t> create_start_menu_link,
                                        std::optional<int> pullup_type);

// Tells its front end 1 (started) and 5 (install started), then 7 (installed) and 8 (complete),
// or 100 (error) when the switch failed; no download or per-component progress comes, so a
// window shows a fixed progress for the whole run (it knows the run from
// GlobalConfig::IsStoreInstalledNotFully).
class Reinstall : public InstallImpl {
 public:
  explicit Reinstall(std::weak_ptr<IInstallNotify> notify);

  // 0, or kInstSwitchModeFailed (stored as the exit code) when the module could not be restored.
  int32_t Main() override;
  // The switch cannot be stopped, paused or resumed: a stop only waits for its end.
  void Stop() override {}
  void Pause() override {}
  void Resume() override {}
};

// The switch itself; false (and nothing else done) when the store's module could not be
// restored.
bool SwitchToNormalMode(const std::wstring& version, const SwitchModeOptions& options);

// The show request to the store, sent in the Global namespace; whether it was queued.
bool SendStoreShowRequest(const SwitchModeOptions& options);

// The query that follows the show request: query 70001 with a null request to `to` (the
// switch asks role 10015, which has no channel, so it is never delivered). Waits for the
// query's end and returns its result; the caller only logs the code.
ipc::IpcQueryResult QueryAfterSwitch(ipc::ClientType to, std::uint64_t timeout_ms);
inline constexpr ipc::ClientType kSwitchQueryRole = ipc::kUnnamed10015;
inline constexpr std::uint64_t kSwitchQueryTimeoutMs = 2000;

// Paths of the switch (the versioned folder of the engine component, created when missing,
// except for the module's own path).
std::wstring GetStoreUiDllPath();
std::wstring GetStoreUiBackupPath();
std::wstring GetWin11ContextMenuAppPath();
std::wstring GetContextMenuExtPath();
std::wstring GetAiAssistantContextMenuPath();
// regsvr32 from the system folder, never found through a search path.
std::wstring GetRegsvr32Path();

namespace store_ui::support {
// Copies the backup over the module (3 tries 1000 ms apart). The copy goes to a temporary file
// beside the module and is renamed over it, so a failed copy never leaves a partial module. A
// backup that is missing, a link or not a regular file fails the restore (logged): no module is
// made up without it. True when the module holds the backup's bytes.
bool RestoreStoreUiDll();
}  // namespace store_ui::support

// Windows version as the system reports it; this machine has none unless a test sets one.
struct NtVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
};
void SetNtVersionForTesting(std::optional<NtVersion> version);

// Registers the context-menu extensions for the Windows version: the Windows 11 program
// ("/i") from build 22000, regsvr32 of the extension from Windows 10 (or 6.4), the assistant's
// COM server when present (its result ignored). True when every attempted registration
// succeeded, and when the version cannot be read (nothing runs then).
bool RegisterContextMenu();
