/*
 * Keeps a resume-the-install task on disk and, when needed, a logon Run value that starts a
 * launcher to pick it up. SaveAutoContinueInstall builds the task from the effective install
 * config and the incremented continue count, saves it, and only then may register the Run value.
 * TryGetContinueInstallTaskInfo reads the task back, and RemoveContinueInstallTask deletes the Run
 * value and the file. File access goes through TaskFolder, which refuses a task folder that exists
 * but is not a folder. InstallAutoContinueHooks hands read, remove and report to GlobalConfig.
 */
#include "src/tool/auto_continue_install.h"

#include <map>
#include <system_error>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "platform/files/file_info.h"
#include "platform/files/folders.h"
#include "platform/files/no_follow_file.h"
#include "platform/files/remove.h"
#include "platform/files/replace_file.h"
#include "platform/machine/machine.h"
#include "platform/machine/win_path.h"
#include "platform/text/text.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/command_line_util.h"
#include "src/common/base/exe_path.h"
#include "src/common/base/json_reader.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_util.h"
#include "src/common/base/setting_switch.h"
#include "src/common/report/reporter.h"
#include "src/global_config.h"

namespace {

namespace files = platform::files;
using files::NativePath;

constexpr wchar_t kTaskFolder[] = L"continue_install_task";
constexpr wchar_t kTaskFile[] = L"task.json";
// A task holds one install-source record; anything this large is not one.
constexpr std::size_t kMaxTaskFileSize = 1u << 20;

// The task folder as a native path, or nothing when it is there but no plain folder (a link
// planted in its place leads nowhere the installer writes or reads).
std::optional<NativePath> TaskFolder(const std::wstring& data_root) {
  // A missing folder is returned as a usable path, so the saver can create it and readers simply
  // find no file.
  const NativePath folder = files::ToNative(platform::machine::winpath::Join(data_root, kTaskFolder));
  const files::EntryType type = files::TypeOf(folder);
  if (type == files::EntryType::kNotFound) return folder;
  if (type != files::EntryType::kFolder) {
    APP_LOG("continue install task folder refused, not a folder: {}", folder.string());
    return std::nullopt;
  }
  return folder;
}

// The path on the line the log is searched by, the reason on a line of its own.
void LogSaveFailure(const NativePath& file, const std::error_code& error) {
  APP_LOG("file save fail {}", file.string());
  APP_LOG("file save error: {}", error.message());
}

bool Exists(const std::wstring& windows_path) {
  return files::Exists(windows_path);
}

}  // namespace

// Members are read into a local and moved into `task` only at the end, so a throw on any member
// leaves the caller's task unchanged. count must fit int32_t and timestamp must fit uint32_t.
void from_json(const nlohmann::json& j, ContinueInstallTask& task) {
  const nlohmann::json& object = base::JsonObject(j, "task");
  ContinueInstallTask read;
  read.count = base::JsonInteger<int32_t>(base::JsonRequired(object, "count"), "count");
  read.installer_param = base::JsonString(base::JsonRequired(object, "installer_param"), "installer_param");
  read.display_name = base::JsonString(base::JsonRequired(object, "display_name"), "display_name");
  read.timestamp = base::JsonInteger<uint32_t>(base::JsonRequired(object, "timestamp"), "timestamp");
  task = std::move(read);
}

void to_json(nlohmann::json& j, const ContinueInstallTask& task) {
  j = nlohmann::json{{"count", task.count},
                     {"installer_param", task.installer_param},
                     {"display_name", task.display_name},
                     {"timestamp", task.timestamp}};
}

// This joins GetDataRootPath(false) with the folder and file names directly, without the check
// that TaskFolder makes.
std::wstring ContinueInstallTaskPath() {
  const std::wstring root = MultiInst::GetInstance().GetDataRootPath(false);
  return platform::machine::winpath::Join(platform::machine::winpath::Join(root, kTaskFolder), kTaskFile);
}

// A malformed installer_param only costs the pkgname field, which stays empty; the report is still
// sent, with the raw text as from_source.
void ReportAutoContinueInstall(int32_t action, int32_t result, const std::string& installer_param, int32_t count,
                               int32_t extra_code) {
  std::string pkgname;
  try {
    pkgname = base::JsonString(base::JsonRequired(base::ParseJson(installer_param), "app_id"), "app_id");
  } catch (const std::exception& e) {
    APP_LOG("auto continue install. report. parse json failed e:{}", e.what());
  }
  const EventParams params{
      {"action", std::to_string(action)},
      {"result", std::to_string(result)},
      {"count", std::to_string(count)},
      {"extra_code", std::to_string(extra_code)},
      {"proc_name", platform::text::WideToUtf8(base::GetExeStem())},
      {"pkgname", pkgname},
      {"from_source", installer_param},
  };
  cobblet_report::Reporter::Instance().Report("auto_continue_install", params);
}

bool SaveContinueInstallTaskInfo(const ContinueInstallTask& task) {
  // count is the number this task would carry; at or past kContinueInstallLimit nothing is
  // written, though the refusal is still reported.
  if (task.count >= kContinueInstallLimit) {
    APP_LOG("save continue install task limit! {} {}", task.count, kContinueInstallLimit);
    ReportAutoContinueInstall(kAutoContinueSave, 1, task.installer_param, task.count, 0);
    return false;
  }
  // Saving asks GetDataRootPath for true, while reading and removing pass false.
  const std::wstring root = MultiInst::GetInstance().GetDataRootPath(true);
  if (root.empty() || !Exists(root)) {
    APP_LOG("data dir not exist");
    ReportAutoContinueInstall(kAutoContinueSave, 2, task.installer_param, task.count, 0);
    return false;
  }
  const std::optional<NativePath> folder = TaskFolder(root);
  if (!folder) return false;
  const NativePath file = *folder / "task.json";
  std::error_code write_error;
  // A failure to create the folder is logged against the task file's path, the line the log is
  // searched by.
  if (!files::MakeFolder(*folder, &write_error)) {
    LogSaveFailure(file, write_error);
    return false;
  }
  // The task is written as compact JSON with its four members.
  const std::string text = nlohmann::json(task).dump();
  switch (platform::files::ReplaceFile(file, text, &write_error)) {
    case platform::files::ReplaceResult::kReplaced: break;
    case platform::files::ReplaceResult::kUnchanged:
      LogSaveFailure(file, write_error);
      return false;
    case platform::files::ReplaceResult::kReplacedNotDurable:
      // Saved: the task is there to be taken, only not yet kept through a crash.
      APP_LOG("file saved, its folder not synced {} ({})", file.string(), write_error.message());
      break;
  }
  APP_LOG("save task info {}", file.string());
  ReportAutoContinueInstall(kAutoContinueSave, 1, task.installer_param, task.count, 0);
  return true;
}

void RemoveContinueInstallTask(const std::string& installer_param, int32_t continue_count, int32_t extra_code) {
  // The Run value is deleted first, whatever state the data folder is in, so nothing is started at
  // the next logon even when no task file is found.
  base::RegDeleteValues(kRunKey, {kAutoContinueRunValue});
  const std::wstring root = MultiInst::GetInstance().GetDataRootPath(false);
  if (root.empty() || !Exists(root)) {
    APP_LOG("data dir not exist");
    return;
  }
  const std::optional<NativePath> folder = TaskFolder(root);
  if (!folder) return;
  const NativePath file = *folder / "task.json";
  // The name itself, a link included: nothing is followed.
  if (!files::EntryExists(file)) {
    APP_LOG("task file not exist");
    return;
  }
  std::error_code ec;
  // ec stays 0 on success; the same number goes to the log and becomes the report's result.
  files::RemoveFile(file, &ec);
  APP_LOG("remove continue install task file. path {} code {}", file.string(), ec.value());
  ReportAutoContinueInstall(kAutoContinueRemove, ec.value(), installer_param, continue_count, extra_code);
}

std::optional<ContinueInstallTask> TryGetContinueInstallTaskInfo() {
  const std::wstring root = MultiInst::GetInstance().GetDataRootPath(false);
  if (root.empty() || !Exists(root)) return std::nullopt;
  const std::optional<NativePath> folder = TaskFolder(root);
  if (!folder) return std::nullopt;
  const NativePath file = *folder / "task.json";
  std::string text;
  std::error_code ec;
  // Any read failure ends in no task and no report; only the missing-file case stays quiet in the
  // log.
  if (!platform::files::ReadFileNoFollow(file, kMaxTaskFileSize, &text, &ec)) {
    // A missing file is the ordinary case; anything else in its place is said.
    if (ec != std::errc::no_such_file_or_directory) {
      APP_LOG("try get task info. task file refused: {} ({})", file.string(), ec.message());
    }
    return std::nullopt;
  }
  ContinueInstallTask task;
  try {
    // A parse or member error returns no task; only a task read in full is reported with
    // kAutoContinueRead.
    from_json(base::ParseJson(text), task);
  } catch (const std::exception& e) {
    APP_LOG("try get task info. parse json failed e:{}", e.what());
    return std::nullopt;
  }
  ReportAutoContinueInstall(kAutoContinueRead, 1, task.installer_param, task.count, 0);
  return task;
}

bool RegisterAutoContinueInstall() {
  // The launcher is looked up in the emulator component's folder. Its options mark the start as an
  // auto-continue run and name the installer as the launching process.
  const std::wstring launcher = platform::machine::winpath::Join(
      MultiInst::GetInstance().GetComponentPath(kComponentEmulator, false), L"PlaynookLauncher.exe");
  const std::wstring options = base::BuildCommandLine(
      {{"auto-continue-install", "1"}, {"from", "9"}, {"launch-proc-name", "PlaynookInstaller.exe"}});
  // The value goes under the current user's Run key as the quoted launcher path followed by the
  // built options.
  return base::RegWriteString(base::kHkeyCurrentUser, kRunKey, kAutoContinueRunValue,
                              fmt::format(L"\"{}\" {}", launcher, options));
}

bool SaveAutoContinueInstall() {
  GlobalConfig& config = GlobalConfig::GetInstance();
  const InstallerOptions& options = config.options();
  // At the limit this returns false before anything is written or reported.
  if (options.continue_count >= kContinueInstallLimit) return false;
  APP_LOG("is ok to auto continue install");
  ContinueInstallTask task;
  // With continue_count one below kContinueInstallLimit, count reaches the limit, so
  // SaveContinueInstallTaskInfo refuses the task and reports the refusal.
  task.count = options.continue_count + 1;
  const InstallConfig install_config = config.EffectiveInstallConfig();
  task.installer_param = nlohmann::json(install_config).dump();
  // The task first: a Run value without a task would abort at every logon.
  if (!SaveContinueInstallTaskInfo(task)) return false;
  const std::optional<std::uint32_t>& auto_start_market = install_config.auto_start_market;
  // When the store is installed, its own auto-start switch decides (1 means it starts itself).
  // Otherwise only an explicit auto_start_market of 0 means it does not, and an absent value
  // counts as starting itself.
  const bool store_starts_itself =
      config.IsStoreInstalled() ? ::GetAppStoreAutoStartSwitch() == 1 : !(auto_start_market && *auto_start_market == 0);
  // A failed registration is only logged: the task stays saved and true is still returned.
  if (!store_starts_itself) {
    APP_LOG("set cobblet installer auto start");
    if (!RegisterAutoContinueInstall()) APP_LOG("register auto continue install failed");
  }
  return true;
}

void InstallAutoContinueHooks() {
  GlobalConfigHooks& hooks = GlobalConfig::Hooks();
  // The hook hands over only count and installer_param; display_name and timestamp are not passed
  // on.
  hooks.read_continue_task = []() -> std::optional<GlobalConfigHooks::ContinueTask> {
    std::optional<ContinueInstallTask> task = TryGetContinueInstallTaskInfo();
    if (!task) return std::nullopt;
    return GlobalConfigHooks::ContinueTask{task->count, std::move(task->installer_param)};
  };
  hooks.remove_continue_task = [](const std::string& installer_param, int count) {
    // This path always reports an extra_code of 0.
    RemoveContinueInstallTask(installer_param, count, 0);
  };
  hooks.report_auto_continue = [](int action, int result, const std::string& installer_param, int count, int extra) {
    ReportAutoContinueInstall(action, result, installer_param, count, extra);
  };
}
