// The base of the local SQLite stores: open or create a database file with its pragmas and
// schema, and report each failure site at most once per process ("operate_database", a log line
// and a copy of the database file into the engine's logs folder).
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

// The operation of an error report ("scene").
enum DatabaseOperation : std::int32_t {
  kDatabaseCreateTable = 1,
  kDatabaseWrite = 2,
  kDatabaseDelete = 4,
  kDatabaseOpen = 6,
  kDatabaseRead = 7,
};

struct DatabaseErrorInfo {
  std::string sql;
  std::int32_t code = -1;
  std::int32_t extra_code = 0;  // 1 when the database file was copied for diagnosis
  std::string detail;
  std::string extra_detail;
};

// The places that report a failure; each reports at most once per process.
enum class DatabaseFailureSite {
  kOpen,
  kCreateTableSqlite,
  kCreateTableStd,
  kCreateTableUnknown,
  kSetNull,
  kSetSqlite,
  kSetStd,
  kSetUnknown,
  kGetNull,
  kGetSqlite,
  kGetStd,
  kGetUnknown,
  kRemoveNull,
  kRemoveSqlite,
  kRemoveStd,
  kRemoveUnknown,
  kSaveStateNull,
  kSaveStateSqlite,
  kSaveStateStd,
  kSaveStateUnknown,
  kCount,
};

// Copies the database file for diagnosis, sends "operate_database" and logs "DB error: ...".
void ReportOnceImpl(std::int32_t operation, const std::wstring& path, const std::string& err_msg,
                    const std::string& sql);
// ReportOnceImpl through the site's run-once guard: later failures at the site are dropped, and a
// concurrent failure waits for the first report to finish.
void ReportOnce(DatabaseFailureSite site, std::int32_t operation, const std::wstring& path,
                const std::string& err_msg, const std::string& sql);
// Sends the "operate_database" event with its seven parameters.
void ReportOperateDatabase(std::int32_t operation, const DatabaseErrorInfo& info);

class SqliteDatabase {
 public:
  SqliteDatabase() = default;
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  // Opens or creates the file (a Windows path) and its schema. On failure the database handle
  // stays empty and every later operation fails as "db is null.".
  void Initialize(const std::wstring& path, const std::string& create_sql);
  // The pragmas and create_sql on the just-opened database.
  bool CreateTable(const std::string& create_sql);

  const std::shared_ptr<SQLite::Database>& database() const { return database_; }
  // The file this object was asked to open (kept also when opening failed).
  const std::wstring& path() const { return path_; }
  std::shared_mutex& lock() const { return lock_; }

 protected:
  std::shared_ptr<SQLite::Database> database_;
  mutable std::shared_mutex lock_;
  std::wstring path_;
};

// Tests: re-arms every site's run-once guard.
void ResetDatabaseReportsForTesting();
