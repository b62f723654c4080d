// One installer run against real peers: a data folder with real component archives, the
// devbackend program, the fake store SDK process (role 20001), optionally the fake store
// (role 40001, running as "Playnook.exe"), and a machine root of its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process/process.h"
#include "tests/support/scoped_machine.h"

namespace e2e {

struct DataOptions {
  int setup_exit_code = 0;
  bool wrong_md5 = false;
  size_t emulator_filler_bytes = 0;  // incompressible bytes added to the emulator's archive
  int emulator_setup_sleep_ms = 0;    // the emulator's setup program takes this long
};

// Builds a devbackend data folder with the product's component set in `dir`.
void MakeDataFolder(const std::filesystem::path& dir, const DataOptions& options);
// The data folder `name`, built with `options` on first use and kept for the process (a later
// call with the same name returns that folder).
const std::filesystem::path& DataFolder(const std::string& name, const DataOptions& options = {});

class Harness {
 public:
  // Starts the devbackend on `data` and the store SDK peer; `faults` is a devbackend fault list.
  // `prepare` runs first, once the machine root exists and before any peer uses it.
  // `backend_args` go to the devbackend as well (e.g. "--components-rate", "N").
  Harness(const std::filesystem::path& data, const nlohmann::json& faults = nlohmann::json::array(),
          const std::function<void()>& prepare = nullptr, const std::vector<std::string>& backend_args = {});
  ~Harness();

  // Starts the fake store (records 10003 and 10011).
  void StartStore();
  // Starts a private session bus with a desktop notification service that records every toast;
  // false where the machine has no dbus-daemon.
  bool StartNotificationService();
  // Adds NAME=VALUE to the environment of every program started afterwards.
  void AddEnv(const std::string& entry) { extra_env_.push_back(entry); }
  // Maps one more drive letter of the machine to `folder` (C: is the machine's drive_c).
  void AddDrive(wchar_t letter, const std::filesystem::path& folder);
  // Runs the installer from a copy in a folder of its own, with these files beside it.
  void RunFromCopyWith(const std::vector<std::filesystem::path>& beside);
  // Sends `msg_id` with `data` to role `to` from the SDK peer once `cue` exists.
  void SendOnCue(int to, int msg_id, const nlohmann::json& data, const std::filesystem::path& cue);
  // Programs started afterwards send their analytics events to a loopback port nobody listens on.
  void UseUnreachableCollector();
  // Starts ipc_peer with these commands in the run's environment; ended with the harness.
  void StartPeer(const std::vector<std::string>& args);

  // Runs the installer; `watch` is called about every 10 ms while it runs (with the process). After
  // test_support::Patience(timeout) it is ended and the run answers -1.
  int RunInstaller(const std::function<void(platform::process::Process&)>& watch = nullptr,
                   std::chrono::seconds timeout = std::chrono::seconds(120),
                   const std::vector<std::string>& args = {});
  platform::process::Process StartInstaller(const std::vector<std::string>& args = {});

  // Requests the devbackend saw (paths), and a reset of its request log.
  std::vector<std::string> BackendPaths();
  void ResetBackend();

  // Packets the SDK peer (or the store) recorded.
  std::vector<nlohmann::json> SdkPackets() const;
  std::vector<nlohmann::json> StorePackets() const;
  // The status words of the 80001 messages, in order.
  std::vector<std::string> StatusWords() const;
  // The analytics events the collector decoded, in arrival order: {"event", "time", "params"}.
  std::vector<nlohmann::json> Events() const;
  // The events the installer's SDK keeps in its request database for its next start and the
  // collector has not decoded (by "log_id"), as stored ({"event", "time", "params", "kept": true}):
  // a run's last events stay there when its stop's bounded wait ends before they left, as on a
  // slow machine, or when the analytics server is out of reach.
  std::vector<nlohmann::json> KeptEvents() const;
  // Waits (up to test_support::Patience(timeout)) for an event the collector decoded named `name`
  // whose params hold every pair of `params`; without one by then, the first such of KeptEvents().
  std::optional<nlohmann::json> WaitForEvent(const std::string& name, const nlohmann::json& params = nlohmann::json::object(),
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The toasts the notification service showed: {"app_name", "summary", "body"}.
  std::vector<nlohmann::json> Toasts() const;
  // The JSON bodies the devbackend received on a path, in order.
  std::vector<nlohmann::json> RequestBodies(const std::string& path);

  const std::filesystem::path& machine() const { return machine_.root(); }
  const std::filesystem::path& work() const { return work_.path(); }
  std::filesystem::path Native(const std::wstring& windows_path) const;
  std::string Log() const;

 private:
  platform::process::Process Start(const std::string& program, const std::vector<std::string>& args);
  std::vector<std::string> Env() const;

  test_support::TempDir work_;
  test_support::ScopedMachine machine_;
  std::optional<platform::process::Process> backend_, sdk_, store_, bus_, notifications_;
  std::vector<platform::process::Process> senders_;
  std::vector<std::string> extra_env_;
  std::string drives_;
  std::filesystem::path installer_ = INSTALLER_PATH;
  int http_port_ = 0;
  int collector_port_ = 0;
};

// The store's user-interface module of the installed product, and the backup the reduced form
// keeps of it.
inline constexpr wchar_t kStoreUiModule[] =
    L"C:\\Program Files\\Morvane\\Playnook\\Application\\5.1.2.0\\store_ui_dll.dll";
std::filesystem::path StoreUiBackup(const Harness& h);
// A full install, then the reduced form: the module only in its backup (when `keep_backup`), no
// uninstall entry; the fake store listening for the run that follows.
void InstallReduced(Harness& h, bool keep_backup);
// The show requests (10011) the fake store recorded.
std::vector<nlohmann::json> ShowRequests(const Harness& h);

}  // namespace e2e
