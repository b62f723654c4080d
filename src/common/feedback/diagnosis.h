// The diagnosis package: a 7z package of a generated report (diagnosis.log), the system journal
// of the last 72 hours and the log files of the installer and of every installed component, each
// under a group label, and its upload to the store backend.
//
// Paths are Windows paths. Collections are serialised process-wide: they share the folder
// "PlaynookDiagnosis" beside the package. Gathered log files are copied without following links;
// the extra files a caller names are taken as they are.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files/path.h"

namespace diagnosis {

inline constexpr wchar_t kDiagnosisFolderName[] = L"PlaynookDiagnosis";
inline constexpr std::uint64_t kExtraFileLimit = 52428800;  // 50 MiB; an extra file must be smaller
// The journal's window: 72 hours.
inline constexpr std::chrono::milliseconds kEventLogWindow{259200000};

// Where collected log files go and the group label in front of their names.
struct CopyTarget {
  std::wstring folder;  // the diagnosis folder
  std::wstring label;   // e.g. "[wendle]"
};

// Builds the package (anything at its path is replaced); true when the package was written.
// `stop` (optional) is asked between the steps: once it holds, the rest is skipped, no package
// is written and the result is false. The folder is removed in every case.
bool Collect(const std::wstring& package, const std::vector<std::wstring>& extra_files,
             const std::function<bool()>& stop = nullptr);

// Sends the package as a multipart form to the store backend's upload address, with
// `remote_path` as its name there. True only for a 2xx answer; false without a request when the
// package is missing. `stop` (optional) ends the transfer.
bool Upload(const std::string& remote_path, const std::wstring& package,
            const std::function<bool()>& stop = nullptr);

// Whether the Collect running on this thread was asked to stop (false outside Collect). The
// steps ask it inside their loops, so a stop ends a long step (the journal export, the sampling
// of processes, the gathering of many logs) within one file or entry.
bool StopRequested();

// The steps of Collect, each on the diagnosis folder.
void WriteDiagnosisLog(const std::wstring& folder);
void ExportEventLogs(const std::wstring& folder);
void CollectSetupLogs(const std::wstring& folder);
void CollectQirvanoLogs(const std::wstring& folder);
void CollectProductLogs(const std::wstring& folder);
void CollectEngineVersionLogs(const std::wstring& root, const std::wstring& folder);
void CollectVuskLogs(const std::wstring& root, const std::wstring& folder);
// A file, or every file below a folder, whose name is a log file name, copied as label + name.
void CopyLogs(const CopyTarget& target, const std::wstring& source);
void CopyIfLogFile(const CopyTarget& target, const std::wstring& path);

// Four dot-separated numbers ("3.2.1.100").
bool IsVersionName(std::string_view name);
// Ends with ".log" or ".xlog", or begins with "logcatd", "tombstone" or "context_menu" (UTF-8,
// case-sensitive).
bool IsLogFileName(std::string_view name);

// The values of diagnosis.log, gathered from the machine and the product.
struct ProcessLine {
  std::string name;  // ANSI
  double cpu = -1;
  std::uint64_t private_kb = 0;
};
struct DiagnosisFacts {
  std::string cpu_brand;
  std::string os_version;
  std::set<std::string> adapters;  // distinct descriptions, ascending byte order
  std::string main_version, engine_version, image_version, box_version;  // UTF-8
  std::string guid;
  std::uint32_t channel_id = 0;
  std::vector<std::pair<std::string, std::string>> summary;  // ANSI
  std::vector<ProcessLine> processes;
  int system_cpu = -1;
};
DiagnosisFacts GatherDiagnosisFacts();
std::string FormatDiagnosisLog(const DiagnosisFacts& facts);

// Busy share of the processors between two readings of the system times (idle, kernel with
// idle, user): truncated percent, 100 when no time passed.
struct CpuTimes {
  std::uint64_t idle = 0, kernel = 0, user = 0;
};
int SystemCpuUsage(const CpuTimes& previous, const CpuTimes& now);

// Tests: the journal folder read instead of the system's, and a hook called with each step's
// name as Collect reaches it ("log", "journal", "gather", "pack").
void SetJournalDirectoryForTesting(platform::files::NativePath folder);
void SetStepHookForTesting(std::function<void(const char* step)> hook);

}  // namespace diagnosis
