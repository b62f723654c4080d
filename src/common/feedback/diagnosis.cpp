// Collect: the diagnosis folder is shared by name ("PlaynookDiagnosis" beside the package), so
// one process-wide mutex is held from its creation to its removal. Log files are gathered from
// folders other users may write: a link is never followed there (the walk does not enter linked
// folders, linked files are skipped, copies open their source without following a link).
#include "src/common/feedback/diagnosis.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/archive/archive_kit.h"
#include "platform/files/file_info.h"
#include "platform/files/folders.h"
#include "platform/files/listing.h"
#include "platform/files/no_follow_copy.h"
#include "platform/files/remove.h"
#include "platform/journal/journal.h"
#include "platform/machine/known_folders.h"
#include "platform/machine/machine.h"
#include "platform/machine/win_path.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/string_conv.h"

namespace diagnosis {
namespace files = platform::files;
using files::EntryType;
using files::NativePath;

namespace {

// The stop of the Collect running on this thread.
thread_local const std::function<bool()>* t_stop = nullptr;

// Allocated and never freed, so it remains valid during static destruction.
std::mutex& CollectMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// Test overrides kept under one mutex: journal_dir replaces the journal source folder, and step
// receives the name of each stage of Collect.
struct TestHooks {
  std::mutex mutex;
  NativePath journal_dir;
  std::function<void(const char*)> step;
};

TestHooks& Hooks() {
  static TestHooks* hooks = new TestHooks;
  return *hooks;
}

// The hook is copied under the lock and called outside it, so a hook may call the test setters
// without deadlocking on the non-recursive mutex.
void Step(const char* name) {
  std::function<void(const char*)> hook;
  {
    std::lock_guard lock(Hooks().mutex);
    hook = Hooks().step;
  }
  if (hook) hook(name);
}

NativePath Native(const std::wstring& windows_path) {
  // An empty Windows path stays empty instead of being converted, and callers read empty as
  // nothing to use.
  if (windows_path.empty()) return {};
  return files::ToNative(windows_path);
}

std::wstring Join(std::wstring_view a, std::wstring_view b) { return platform::machine::winpath::Join(a, b); }

std::string NameOf(const NativePath& path) { return path.filename().string(); }

// The target of a copy: the diagnosis folder (native) and the label (UTF-8).
struct NativeTarget {
  NativePath folder;
  std::string label;
};

NativeTarget ToNative(const CopyTarget& target) {
  return NativeTarget{Native(target.folder), base::WideToUtf8(target.label)};
}

// Copies one entry whose type is known (of the entry itself, links not followed).
void CopyEntryIfLogFile(const NativeTarget& target, const NativePath& path, EntryType type) {
  // Checked for each entry so that a stop cuts a long walk short.
  if (StopRequested()) return;
  const std::string name = NameOf(path);
  if (target.folder.empty() || !IsLogFileName(name)) return;  // no folder: never the working folder
  // The label is prefixed to the name, so same-named logs from different sources do not collide.
  // Example: "[setup-x]" with "install.log" gives "[setup-x]install.log".
  const NativePath to = target.folder / (target.label + name);
  // Each copy is best effort: what cannot be copied is left out of the package.
  if (type == EntryType::kFolder) {
    (void)files::MakeFolder(to);  // a folder is copied as a folder (its contents are not)
  } else if (type == EntryType::kFile) {
    (void)files::CopyFileNoFollow(path, to);  // an existing target stays
  }
  // Links and special files are never copied.
}

void CopyIfLogFileNative(const NativeTarget& target, const NativePath& path) {
  CopyEntryIfLogFile(target, path, files::TypeOf(path));
}

// Every entry below a folder, never through a link; an error ends the walk there.
std::vector<files::Entry> Walk(const NativePath& folder) {
  return files::ListTree(folder, nullptr, 1u << 20, files::TreeErrors::kEndTheWalk);
}

void CopyLogsNative(const NativeTarget& target, const NativePath& source) {
  const EntryType type = files::TypeOf(source);
  // Only a top-level source that is missing or is a link is skipped; a file is copied directly and
  // anything else is walked.
  if (type == EntryType::kNotFound || type == EntryType::kLink) return;
  if (type == EntryType::kFile) {
    CopyEntryIfLogFile(target, source, type);
    return;
  }
  // Folder entries in the walk whose names pass IsLogFileName become empty folders in the target.
  for (const files::Entry& entry : Walk(source)) {
    if (StopRequested()) return;
    CopyEntryIfLogFile(target, entry.path, entry.type);
  }
}

// The entries of one folder (a linked folder is not listed).
std::vector<files::Entry> List(const NativePath& folder) { return files::ListFolder(folder); }

bool IsRealFolder(const files::Entry& entry) { return entry.type == EntryType::kFolder; }

bool IsRealFile(const files::Entry& entry) { return entry.type == EntryType::kFile; }

void CollectVersionFolders(const std::wstring& root, const std::wstring& folder, const char* label_format) {
  const NativePath native_root = Native(root);
  if (native_root.empty()) return;
  for (const files::Entry& entry : List(native_root)) {
    const std::string name = entry.name;
    if (!IsRealFolder(entry) || !IsVersionName(name)) continue;
    const NativePath logs = entry.path / "logs";
    // Versions without a logs folder are passed over.
    if (!files::Exists(logs)) continue;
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

void CopyExtraFiles(const NativePath& folder, const std::vector<std::wstring>& extra_files) {
  for (const std::wstring& file : extra_files) {
    if (StopRequested()) return;
    const NativePath source = Native(file);
    // Names that do not convert, and entries that are not files, are skipped.
    if (source.empty() || !files::IsFile(source)) continue;
    const std::optional<std::uint64_t> size = files::FileSize(source);
    // A file at or above kExtraFileLimit, or one whose size cannot be read, is left out.
    if (!size || *size >= kExtraFileLimit) continue;
    // A file the caller names is taken as it is (through a link too); an existing name stays.
    (void)files::CopyNamedFile(source, folder / source.filename());
  }
}

// The archive tool: the engine's own, else the one the installer writes for itself.
std::wstring ArchiveToolPath() {
  const MultiInst& mi = MultiInst::GetInstance();
  const std::wstring engine = Join(mi.GetComponentVersionPath(kComponentEmulator, false), L"7za.dll");
  // The engine's copy is used only when it exists on disk; otherwise the installer's temp
  // resources path is returned without checking it.
  if (files::Exists(Native(engine))) return engine;
  return Join(mi.GetTempSubPath(TempFolder::kInstallResources), L"7za.dll");
}

bool Pack(const NativePath& folder, const NativePath& package) {
  const std::wstring tool_path = ArchiveToolPath();
  platform::archive::ArchiveError error;
  std::optional<platform::archive::ArchiveTool> tool = platform::archive::ArchiveTool::Load(Native(tool_path), &error);
  if (!tool) {
    APP_LOG("load archive tool {} fail: {}", base::WideToUtf8(tool_path), error.message);
    return false;
  }
  std::vector<std::pair<NativePath, std::string>> entries;
  for (const files::Entry& entry : List(folder)) {
    // Only real files directly in the folder are packed; folders made by the copies are not.
    if (IsRealFile(entry)) entries.emplace_back(entry.path, entry.name);
  }
  // Sorting by name makes the order in the archive independent of the listing order.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  // Create returns an error on failure and nothing on success.
  if (auto failed = tool->Create(package, entries)) {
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

// The match is case-sensitive, so "A.LOG" does not count as a log.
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

// Walks the whole Component tree, so a folder at any depth is tried as a source with its own
// "logs" subfolder. The label uses only the folder's own name, so same-named folders at different
// depths share a label.
void CollectSetupLogs(const std::wstring& folder) {
  const NativePath root = Native(Join(MultiInst::GetInstance().GetDataRootPath(false), L"Component"));
  if (root.empty()) return;
  const NativePath native_folder = Native(folder);
  for (const files::Entry& entry : Walk(root)) {
    if (StopRequested()) return;
    if (IsRealFolder(entry)) {
      // For a folder with no "logs", CopyLogsNative returns at once because the type is kNotFound.
      CopyLogsNative(NativeTarget{native_folder, fmt::format("[setup-{}]", entry.name)}, entry.path / "logs");
    }
  }
}

void CollectEngineVersionLogs(const std::wstring& root, const std::wstring& folder) {
  CollectVersionFolders(root, folder, "[cobblet-{}]");
}

void CollectQirvanoLogs(const std::wstring& folder) {
  CollectVersionFolders(MultiInst::GetInstance().GetComponentPath(kComponentQirvano, false), folder, "[qirvano-{}]");
}

void CollectVuskLogs(const std::wstring& root, const std::wstring& folder) {
  const NativePath native_folder = Native(folder);
  const NativePath native_root = Native(root);
  if (!native_root.empty()) {
    for (const files::Entry& entry : List(native_root)) {
      const std::string version = entry.name;
      if (!IsRealFolder(entry) || !IsVersionName(version)) continue;
      const NativeTarget target{native_folder, fmt::format("[vusk-{}]", version)};
      // The version's "render" folder goes under the same label as the files below.
      CopyLogsNative(target, entry.path / "render");
      for (const files::Entry& file : List(entry.path)) {
        if (!IsRealFile(file)) continue;
        const std::string ansi = base::WideToAnsi(file.path.filename().wstring());
        // Loose files in the version folder that start with "vusk" or "cobblet_drv" and end in
        // ".log" are also copied.
        if ((ansi.starts_with("vusk") || ansi.starts_with("cobblet_drv")) && ansi.ends_with(".log")) {
          CopyLogsNative(target, file.path);
        }
      }
    }
  }
  // Android logcatd files in the data app folder are copied under a fixed label even when root is
  // empty.
  const NativePath app = Native(MultiInst::GetInstance().GetDataAppPath());
  if (app.empty()) return;
  for (const files::Entry& file : List(app)) {
    if (IsRealFile(file) && file.name.starts_with("logcatd")) {
      CopyLogsNative(NativeTarget{native_folder, "[vusk_android]"}, file.path);
    }
  }
}

void CollectProductLogs(const std::wstring& folder) {
  const std::wstring temp = MultiInst::GetInstance().GetTempSubPath(TempFolder::kRoot);
  // Each fixed name is tried in the temp root, and a missing one is skipped. Names that share a
  // label, such as the three CEF logs, stay apart because their file names differ.
  for (const auto& [file, label] : kProductLogs) CopyLogs(CopyTarget{folder, label}, Join(temp, file));
}

void ExportEventLogs(const std::wstring& folder) {
  NativePath directory;
  {
    std::lock_guard lock(Hooks().mutex);
    // Copied under the lock; empty unless a test has set it.
    directory = Hooks().journal_dir;
  }
  const NativePath out = Native(folder) / "journal.log";
  const platform::journal::ExportResult result =
      platform::journal::ExportRecent(out, kEventLogWindow, directory, [] { return StopRequested(); });
  // Only a failure to open the export counts as a failure; otherwise the number of entries written
  // is logged.
  if (!result.opened) {
    APP_LOG("export journal fail: {}", result.error);
    return;
  }
  APP_LOG("export journal: {} entries", result.entries);
}

// False when no Collect is running on this thread, when its stop function is empty, or when that
// function returns false.
bool StopRequested() { return t_stop != nullptr && *t_stop && (*t_stop)(); }

bool Collect(const std::wstring& package, const std::vector<std::wstring>& extra_files,
             const std::function<bool()>& stop) {
  // A second Collect waits here instead of failing, because both would use and delete the same
  // folder.
  std::lock_guard collecting(CollectMutex());
  struct ScopedStop {
    const std::function<bool()>* previous;
    // Installs this call's stop for the thread and restores the previous one on every return,
    // early ones included.
    explicit ScopedStop(const std::function<bool()>* stop) : previous(std::exchange(t_stop, stop)) {}
    ~ScopedStop() { t_stop = previous; }
  } scoped_stop(&stop);
  const NativePath native_package = Native(package);
  if (native_package.empty()) return false;
  // The old package is removed first, so a failed run leaves no package rather than a stale one.
  files::RemoveTree(native_package);

  // The working folder sits beside the package, under a fixed name.
  const std::wstring folder = Join(platform::machine::winpath::Parent(package), kDiagnosisFolderName);
  const NativePath native_folder = Native(folder);
  files::RemoveTree(native_folder);
  // Without its folder nothing can be gathered: no package (a drive that has gone stays gone).
  if (std::error_code ec; !files::MakeFolders(native_folder, &ec)) {
    APP_LOG("create diagnosis folder {} fail: {}", native_folder.string(), ec.message());
    return false;
  }

  const MultiInst& mi = MultiInst::GetInstance();
  const std::wstring engine = mi.GetComponentPath(kComponentEmulator, false);
  const std::wstring user_temp = platform::machine::GetKnownFolder(platform::machine::KnownFolder::kTemp, true);
  // The steps run in order: the diagnosis log, the journal, then all log gathering. A stop is
  // checked before each step and inside the copies.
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
    // Tests see the name before the step runs, so they can request a stop during any step.
    Step(name);
    run();
  }
  bool result = false;
  // Checked again after the loop, because a stop during gathering makes the copies return early,
  // and the partial result must not be packed.
  if (!stopped && !StopRequested()) {
    Step("pack");
    result = Pack(native_folder, native_package);
  }
  // The working folder is removed on every path after it was created, whether it was packed or
  // not.
  files::RemoveTree(native_folder);
  return result;
}

void SetJournalDirectoryForTesting(platform::files::NativePath folder) {
  std::lock_guard lock(Hooks().mutex);
  Hooks().journal_dir = std::move(folder);
}

void SetStepHookForTesting(std::function<void(const char* step)> hook) {
  std::lock_guard lock(Hooks().mutex);
  Hooks().step = std::move(hook);
}

}  // namespace diagnosis
