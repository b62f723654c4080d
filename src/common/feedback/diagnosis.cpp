// Collect: the diagnosis folder is shared by name ("PlaynookDiagnosis" beside the package), so
// one process-wide mutex is held from its creation to its removal. Log files are gathered from
// folders other users may write: a link is never followed there (the walk does not enter linked
// folders, linked files are skipped, copies open their source without following a link).
#include "src/common/feedback/diagnosis.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/archive/archive_kit.h"
#include "platform/files/no_follow_copy.h"
#include "platform/journal/journal.h"
#include "platform/machine/known_folders.h"
#include "platform/machine/machine.h"
#include "platform/machine/win_path.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/string_conv.h"

namespace diagnosis {
namespace fs = std::filesystem;

namespace {

// The stop of the Collect running on this thread.
thread_local const std::function<bool()>* t_stop = nullptr;

std::mutex& CollectMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

struct TestHooks {
  std::mutex mutex;
  fs::path journal_dir;
  std::function<void(const char*)> step;
};

TestHooks& Hooks() {
  static TestHooks* hooks = new TestHooks;
  return *hooks;
}

void Step(const char* name) {
  std::function<void(const char*)> hook;
  {
    std::lock_guard lock(Hooks().mutex);
    hook = Hooks().step;
  }
  if (hook) hook(name);
}

fs::path Native(const std::wstring& windows_path) {
  if (windows_path.empty()) return {};
  return platform::machine::ToNativePath(windows_path);
}

std::wstring Join(std::wstring_view a, std::wstring_view b) { return platform::machine::winpath::Join(a, b); }

std::string NameOf(const fs::path& path) { return path.filename().string(); }

// The target of a copy: the diagnosis folder (native) and the label (UTF-8).
struct NativeTarget {
  fs::path folder;
  std::string label;
};

NativeTarget ToNative(const CopyTarget& target) {
  return NativeTarget{Native(target.folder), base::WideToUtf8(target.label)};
}

void CopyIfLogFileNative(const NativeTarget& target, const fs::path& path) {
  if (StopRequested()) return;
  const std::string name = NameOf(path);
  if (target.folder.empty() || !IsLogFileName(name)) return;  // no folder: never the working folder
  const fs::path to = target.folder / (target.label + name);
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec) return;
  if (fs::is_directory(st)) {
    fs::create_directory(to, ec);  // a folder is copied as a folder (its contents are not)
  } else if (fs::is_regular_file(st)) {
    (void)platform::files::CopyFileNoFollow(path, to, &ec);  // an existing target stays
  }
  // Links and special files are never copied.
}

void CopyLogsNative(const NativeTarget& target, const fs::path& source) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(source, ec);
  if (ec || !fs::exists(st) || fs::is_symlink(st)) return;
  if (fs::is_regular_file(st)) {
    CopyIfLogFileNative(target, source);
    return;
  }
  fs::recursive_directory_iterator it(source, ec);  // never enters linked folders
  const fs::recursive_directory_iterator end;
  while (!ec && it != end && !StopRequested()) {
    CopyIfLogFileNative(target, it->path());
    it.increment(ec);
  }
}

// The entries of one folder, in listing order; an error ends the listing.
std::vector<fs::directory_entry> List(const fs::path& folder) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  const fs::directory_iterator end;
  while (!ec && it != end) {
    out.push_back(*it);
    it.increment(ec);
  }
  return out;
}

bool IsRealFolder(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec) && !entry.is_symlink(ec);
}

bool IsRealFile(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::regular;
}

void CollectVersionFolders(const std::wstring& root, const std::wstring& folder, const char* label_format) {
  const fs::path native_root = Native(root);
  if (native_root.empty()) return;
  for (const fs::directory_entry& entry : List(native_root)) {
    const std::string name = NameOf(entry.path());
    if (!IsRealFolder(entry) || !IsVersionName(name)) continue;
    const fs::path logs = entry.path() / "logs";
    std::error_code ec;
    if (!fs::exists(logs, ec)) continue;
    CopyLogsNative(NativeTarget{Native(folder), fmt::format(fmt::runtime(label_format), name)}, logs);
  }
}

// The fixed list of the product's temporary folder: file and label.
constexpr std::pair<const wchar_t*, const wchar_t*> kProductLogs[] = {
    {L"uninstall.log", L"[temp-uninstall]"},
    {L"launcher.log", L"[temp-launcher]"},
    {L"cobblet_install.log", L"[temp-install]"},
    {L"CobbletStore_dxdiag.log", L"[temp-dxdiag]"},
    {L"PC_KIVO_SDK.log", L"[temp-PC_KIVO_SDK]"},
    {L"CobbletVfs.exe.log", L"[temp-vfs]"},
    {L"context_menu_ext.dll.log", L"[temp-win10menu]"},
    {L"ZUdavoContextMenu.dll.log", L"[temp-win11menu]"},
    {L"silent_process.log", L"[temp-silent_process]"},
    {L"CEF_Cobblet.log", L"[temp-cef]"},
    {L"CEF_CobbletStore.log", L"[temp-cef]"},
    {L"CEF_CobbletAiAssistant.log", L"[temp-cef]"},
    {L"CobbletAiAssistant.log", L"[temp-aiassistant]"},
    {L"CobbletAiAssistant.bak.log", L"[temp-aiassistant]"},
    {L"CobbletAiDocSeeker.log", L"[temp-aiassistant]"},
    {L"CobbletAiDocSeeker.bak.log", L"[temp-aiassistant]"},
    {L"knowledgebase.log", L"[temp-knowledgebase]"},
    {L"remote_opengl_server.log", L"[temp-remote_opengl]"},
    {L"AppletSdkAdapter.log", L"[temp-AppletSdkAdapter]"},
};

void CopyExtraFiles(const fs::path& folder, const std::vector<std::wstring>& extra_files) {
  for (const std::wstring& file : extra_files) {
    if (StopRequested()) return;
    const fs::path source = Native(file);
    std::error_code ec;
    if (source.empty() || !fs::is_regular_file(source, ec)) continue;
    const std::uintmax_t size = fs::file_size(source, ec);
    if (ec || size >= kExtraFileLimit) continue;
    fs::copy_file(source, folder / source.filename(), ec);  // an existing name stays
  }
}

// The archive tool: the engine's own, else the one the installer writes for itself.
std::wstring ArchiveToolPath() {
  const MultiInst& mi = MultiInst::GetInstance();
  const std::wstring engine = Join(mi.GetComponentVersionPath(kComponentEmulator, false), L"7za.dll");
  std::error_code ec;
  if (fs::exists(Native(engine), ec)) return engine;
  return Join(mi.GetTempSubPath(TempFolder::kInstallResources), L"7za.dll");
}

bool Pack(const fs::path& folder, const fs::path& package) {
  const std::wstring tool_path = ArchiveToolPath();
  platform::archive::ArchiveError error;
  std::optional<platform::archive::ArchiveTool> tool = platform::archive::ArchiveTool::Load(Native(tool_path), &error);
  if (!tool) {
    APP_LOG("load archive tool {} fail: {}", base::WideToUtf8(tool_path), error.message);
    return false;
  }
  std::vector<std::pair<fs::path, std::string>> files;
  for (const fs::directory_entry& entry : List(folder)) {
    if (IsRealFile(entry)) files.emplace_back(entry.path(), NameOf(entry.path()));
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  if (auto failed = tool->Create(package, files)) {
    APP_LOG("compress diagnosis fail: {}", failed->message);
    return false;
  }
  return true;
}

}  // namespace

bool IsVersionName(std::string_view name) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    const size_t start = i;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
    if (i == start) return false;
    ++parts;
    if (i == name.size()) return parts == 4;
    if (name[i] != '.' || parts == 4) return false;
    ++i;
  }
}

bool IsLogFileName(std::string_view name) {
  return name.ends_with(".log") || name.ends_with(".xlog") || name.starts_with("logcatd") ||
         name.starts_with("tombstone") || name.starts_with("context_menu");
}

void CopyIfLogFile(const CopyTarget& target, const std::wstring& path) {
  CopyIfLogFileNative(ToNative(target), Native(path));
}

void CopyLogs(const CopyTarget& target, const std::wstring& source) {
  CopyLogsNative(ToNative(target), Native(source));
}

void CollectSetupLogs(const std::wstring& folder) {
  const fs::path root = Native(Join(MultiInst::GetInstance().GetDataRootPath(false), L"Component"));
  if (root.empty()) return;
  const fs::path native_folder = Native(folder);
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec);
  const fs::recursive_directory_iterator end;
  while (!ec && it != end && !StopRequested()) {
    if (IsRealFolder(*it)) {
      CopyLogsNative(NativeTarget{native_folder, fmt::format("[setup-{}]", NameOf(it->path()))}, it->path() / "logs");
    }
    it.increment(ec);
  }
}

void CollectEngineVersionLogs(const std::wstring& root, const std::wstring& folder) {
  CollectVersionFolders(root, folder, "[cobblet-{}]");
}

void CollectQirvanoLogs(const std::wstring& folder) {
  CollectVersionFolders(MultiInst::GetInstance().GetComponentPath(kComponentQirvano, false), folder, "[qirvano-{}]");
}

void CollectVuskLogs(const std::wstring& root, const std::wstring& folder) {
  const fs::path native_folder = Native(folder);
  const fs::path native_root = Native(root);
  if (!native_root.empty()) {
    for (const fs::directory_entry& entry : List(native_root)) {
      const std::string version = NameOf(entry.path());
      if (!IsRealFolder(entry) || !IsVersionName(version)) continue;
      const NativeTarget target{native_folder, fmt::format("[vusk-{}]", version)};
      CopyLogsNative(target, entry.path() / "render");
      for (const fs::directory_entry& file : List(entry.path())) {
        if (!IsRealFile(file)) continue;
        const std::string ansi = base::WideToAnsi(file.path().filename().wstring());
        if ((ansi.starts_with("vusk") || ansi.starts_with("cobblet_drv")) && ansi.ends_with(".log")) {
          CopyLogsNative(target, file.path());
        }
      }
    }
  }
  const fs::path app = Native(MultiInst::GetInstance().GetDataAppPath());
  if (app.empty()) return;
  for (const fs::directory_entry& file : List(app)) {
    if (IsRealFile(file) && NameOf(file.path()).starts_with("logcatd")) {
      CopyLogsNative(NativeTarget{native_folder, "[vusk_android]"}, file.path());
    }
  }
}

void CollectProductLogs(const std::wstring& folder) {
  const std::wstring temp = MultiInst::GetInstance().GetTempSubPath(TempFolder::kRoot);
  for (const auto& [file, label] : kProductLogs) CopyLogs(CopyTarget{folder, label}, Join(temp, file));
}

void ExportEventLogs(const std::wstring& folder) {
  fs::path directory;
  {
    std::lock_guard lock(Hooks().mutex);
    directory = Hooks().journal_dir;
  }
  const fs::path out = Native(folder) / "journal.log";
  const platform::journal::ExportResult result =
      platform::journal::ExportRecent(out, kEventLogWindow, directory, [] { return StopRequested(); });
  if (!result.opened) {
    APP_LOG("export journal fail: {}", result.error);
    return;
  }
  APP_LOG("export journal: {} entries", result.entries);
}

bool StopRequested() { return t_stop != nullptr && *t_stop && (*t_stop)(); }

bool Collect(const std::wstring& package, const std::vector<std::wstring>& extra_files,
             const std::function<bool()>& stop) {
  std::lock_guard collecting(CollectMutex());
  struct ScopedStop {
    const std::function<bool()>* previous;
    explicit ScopedStop(const std::function<bool()>* stop) : previous(std::exchange(t_stop, stop)) {}
    ~ScopedStop() { t_stop = previous; }
  } scoped_stop(&stop);
  const fs::path native_package = Native(package);
  if (native_package.empty()) return false;
  std::error_code ec;
  fs::remove_all(native_package, ec);

  const std::wstring folder = Join(platform::machine::winpath::Parent(package), kDiagnosisFolderName);
  const fs::path native_folder = Native(folder);
  fs::remove_all(native_folder, ec);
  platform::machine::CreateFolders(native_folder, ec);

  const MultiInst& mi = MultiInst::GetInstance();
  const std::wstring engine = mi.GetComponentPath(kComponentEmulator, false);
  const std::wstring user_temp = platform::machine::GetKnownFolder(platform::machine::KnownFolder::kTemp, true);
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"log", [&] { WriteDiagnosisLog(folder); }},
      {"journal", [&] { ExportEventLogs(folder); }},
      {"gather",
       [&] {
         CollectSetupLogs(folder);
         CollectEngineVersionLogs(engine, folder);
         CollectQirvanoLogs(folder);
         CollectVuskLogs(engine, folder);
         CopyLogs({folder, L"[wendle]"}, Join(mi.GetComponentVersionPath(kComponentBox, false), L"logs"));
         CopyLogs({folder, L"[image]"}, Join(mi.GetComponentPath(kComponentImage, false), L"logs"));
         CopyLogs({folder, L"[vusk]"}, Join(mi.GetDataAppPath(), L"logs"));
         CollectProductLogs(folder);
         CopyLogs({folder, L"[render]"}, Join(user_temp, L"AndroidEmulator"));
         CopyLogs({folder, L"[zelq]"}, Join(Join(mi.GetDataRootPath(false), L"zelq_data"), L"log"));
         CopyLogs({folder, L"[cloud_sdk]"}, Join(user_temp, L"gbus_cgsdk"));
         CopyLogs({folder, L"[context_menu]"}, mi.GetAppDataSubPath(AppDataFolder::kContextMenu, true));
         CopyExtraFiles(native_folder, extra_files);
       }},
  };
  bool stopped = false;
  for (const auto& [name, run] : steps) {
    if (StopRequested()) {
      stopped = true;
      break;
    }
    Step(name);
    run();
  }
  bool result = false;
  if (!stopped && !StopRequested()) {
    Step("pack");
    result = Pack(native_folder, native_package);
  }
  fs::remove_all(native_folder, ec);
  return result;
}

void SetJournalDirectoryForTesting(std::filesystem::path folder) {
  std::lock_guard lock(Hooks().mutex);
  Hooks().journal_dir = std::move(folder);
}

void SetStepHookForTesting(std::function<void(const char* step)> hook) {
  std::lock_guard lock(Hooks().mutex);
  Hooks().step = std::move(hook);
}

}  // namespace diagnosis
