/*
 * Opens each local SQLite store and reports its failures. Initialize records the path, creates the
 * parent folder, opens the file with a busy time-out and runs CreateTable, leaving the handle
 * empty on any failure. Every report goes through ReportOnce, which keeps one mutex-guarded flag
 * per failure site, so each site reports at most once per process. ReportOnceImpl copies the
 * database file into a logs folder, sends the operate_database event and writes a log line.
 */
#include "src/common/sqlite/sqlite_database.h"

#include <array>
#include <mutex>

#include "platform/files/file_info.h"
#include "platform/files/replace_file.h"
#include "platform/machine/win_path.h"
#include "platform/text/text.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/report_sink.h"
#include "src/common/base/shell_folder.h"

namespace files = platform::files;

namespace {

constexpr int kBusyTimeoutMs = 5000;

struct ReportGuard {
  std::mutex mu;
  bool done = false;
};

// One guard per failure site, indexed by the enum's value; allocated once and never destroyed, so
// it stays usable while the process exits.
std::array<ReportGuard, static_cast<size_t>(DatabaseFailureSite::kCount)>& Guards() {
  static auto* guards = new std::array<ReportGuard, static_cast<size_t>(DatabaseFailureSite::kCount)>;
  return *guards;
}

std::string Utf8(const std::wstring& s) { return platform::text::WideToUtf8(s); }

}  // namespace

void ReportOperateDatabase(std::int32_t operation, const DatabaseErrorInfo& info) {
  // result always goes out as "0", and extra_code as "1" for any nonzero value, "0" otherwise.
  base::ReportEvent("operate_database", {
                                            {"scene", std::to_string(operation)},
                                            {"sql_str", info.sql},
                                            {"result", "0"},
                                            {"code", std::to_string(info.code)},
                                            {"extra_code", info.extra_code ? "1" : "0"},
                                            {"detail", info.detail},
                                            {"extra_detail", info.extra_detail},
                                        });
}

void ReportOnceImpl(std::int32_t operation, const std::wstring& path, const std::string& err_msg,
                    const std::string& sql) {
  // The file counts only when the path converts to a native path and names a regular file;
  // otherwise name stays empty, so the "not exist" message carries no file name.
  const files::NativePath native = path.empty() ? files::NativePath() : files::ToNative(path);
  const bool regular = !native.empty() && files::IsFile(native);
  const std::wstring name = regular ? platform::machine::winpath::FileName(path) : std::wstring();

  std::string copy_msg;
  int copied = 0;
  if (!regular) {
    copy_msg = "db file not exist: " + Utf8(name) + ".";
  } else {
    const std::wstring logs =
        MultiInst::GetInstance().GetComponentVersionPath(kComponentEmulator, false) + L"\\logs";
    if (!base::PathExists(logs)) base::CreateDirectoryIfMissing(logs);
    // The copy is written as <name>.log under the emulator component's logs folder; any result
    // other than kUnchanged counts as copied and sets extra_code to 1.
    const files::NativePath target = files::ToNative(logs + L"\\" + name + L".log");
    // A copy whose folder was not synced is there all the same for the report.
    if (!target.empty() &&
        files::ReplaceFileWithCopy(target, native, nullptr, 0644) != files::ReplaceResult::kUnchanged) {
      copy_msg = "db file copy success: " + Utf8(name) + ".";
      copied = 1;
    } else {
      copy_msg = "db file copy failed: " + Utf8(name) + ".";
    }
  }
  DatabaseErrorInfo info{sql, -1, copied, err_msg, copy_msg};
  ReportOperateDatabase(operation, info);
  APP_LOG("DB error: db_name:{}, operation:{}, err_msg:{}, sql:{}.", Utf8(name), operation, err_msg, sql);
}

void ReportOnce(DatabaseFailureSite site, std::int32_t operation, const std::wstring& path,
                const std::string& err_msg, const std::string& sql) {
  ReportGuard& guard = Guards()[static_cast<size_t>(site)];
  std::lock_guard<std::mutex> lock(guard.mu);  // a concurrent failure waits for the first report
  // done is set before the report runs, so a report that throws still leaves its site spent.
  if (guard.done) return;
  guard.done = true;
  ReportOnceImpl(operation, path, err_msg, sql);
}

void ResetDatabaseReportsForTesting() {
  for (ReportGuard& guard : Guards()) {
    std::lock_guard<std::mutex> lock(guard.mu);
    guard.done = false;
  }
}

void SqliteDatabase::Initialize(const std::wstring& path, const std::string& create_sql) {
  // path_ is kept first so the open report and every later "db is null." report name the file that
  // was asked for.
  path_ = path;
  const std::wstring folder = platform::machine::winpath::Parent(path);
  if (!folder.empty() && !base::PathExists(folder)) base::CreateDirectoryIfMissing(folder);
  if (!base::PathExists(path)) APP_LOG("DB file not exist, creating: {}", Utf8(path));
  try {
    const files::NativePath native = files::ToNative(path);
    // A path that does not convert becomes an exception so it gets the same kOpen report and empty
    // handle as a failed open.
    if (native.empty()) throw SQLite::Exception("unable to open database file: no such drive");
    // The busy time-out is set on open, before any statement: a database locked by another
    // process is waited for, not taken for a dead one.
    database_ = std::make_shared<SQLite::Database>(native, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                   kBusyTimeoutMs);
    // A schema failure drops the handle as well, so later operations fail as "db is null." rather
    // than run against a table that may be missing.
    if (!CreateTable(create_sql)) database_.reset();
  } catch (const std::exception& e) {
    ReportOnce(DatabaseFailureSite::kOpen, kDatabaseOpen, path, e.what(), "");
    database_.reset();
  }
}

bool SqliteDatabase::CreateTable(const std::string& create_sql) {
  try {
    database_->exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;");
    database_->exec("PRAGMA busy_timeout = 5000");
    database_->exec(create_sql);
    return true;
  } catch (const SQLite::Exception& e) {
    ReportOnce(DatabaseFailureSite::kCreateTableSqlite, kDatabaseCreateTable, path_, e.what(), create_sql);
  } catch (const std::exception& e) {
    ReportOnce(DatabaseFailureSite::kCreateTableStd, kDatabaseCreateTable, path_, e.what(), create_sql);
  } catch (...) {
    ReportOnce(DatabaseFailureSite::kCreateTableUnknown, kDatabaseCreateTable, path_,
               "Create db failed, unknown error.", create_sql);
  }
  return false;
}
