// The auto-continue task: when an app install ends with the store's environment check, the
// installer leaves its own configuration in <data root>\continue_install_task\task.json and,
// when the store will not start at logon by itself, a Run value that starts the launcher with
// the auto-continue option. A start with that option takes its configuration from the task.
// Each task carries a count: the installer continues itself at most twice.
//
// The task file is read by a later, elevated run from a folder the user can write, so it is
// outside input: it is read and written without following links, parsed strictly, and a
// task that is refused counts as no task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

struct ContinueInstallTask {
  int32_t count = 0;
  std::string installer_param;  // the JSON text of the run's install-source record
  std::string display_name;
  uint32_t timestamp = 0;
};
// All four keys are required, each of its exact type and range (base::JsonError otherwise).
void from_json(const nlohmann::json& j, ContinueInstallTask& task);
void to_json(nlohmann::json& j, const ContinueInstallTask& task);

// A task never holds this count: the run continued twice saves none.
inline constexpr int32_t kContinueInstallLimit = 3;
// The HKCU Run value that starts the launcher at logon.
inline constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr wchar_t kAutoContinueRunValue[] = L"CobbletInstaller";

// The actions of the event "auto_continue_install".
enum AutoContinueAction : int32_t {
  kAutoContinueRemove = 1,
  kAutoContinueSave = 2,
  kAutoContinueRead = 3,
  kAutoContinueNoTask = 5,
};

// The task file's Windows path (<data root>\continue_install_task\task.json).
std::wstring ContinueInstallTaskPath();

// Writes the task file; false when the count is at the limit, the data root is missing or the
// file cannot be written.
bool SaveContinueInstallTaskInfo(const ContinueInstallTask& task);
// Deletes the Run value and the task file, and reports the deletion.
void RemoveContinueInstallTask(const std::string& installer_param, int32_t continue_count, int32_t extra_code);
// The task, or nothing when there is none or it is refused (unreadable, a link, damaged).
std::optional<ContinueInstallTask> TryGetContinueInstallTaskInfo();
// Writes the Run value; whether the registry write succeeded.
bool RegisterAutoContinueInstall();
void ReportAutoContinueInstall(int32_t action, int32_t result, const std::string& installer_param, int32_t count,
                               int32_t extra_code);

// The installer window's step at the end of an app install with the environment check: saves
// this run's task (continue count plus one, the install-source record as its installer_param)
// and, once it is saved and the store does not start at logon by itself, the Run value.
// False when no task was saved (the limit reached included).
bool SaveAutoContinueInstall();

// Lets the configuration's start-up read, remove and report the task.
void InstallAutoContinueHooks();
