/*
 * Upserts one row per package in install_states under the database's shared lock. The state text
 * comes from write_state, called only after the statement is prepared and the package name bound,
 * and every exception kind is reported once at its own site.
 */
#include "src/common/sqlite/install_state_table.h"

#include "src/common/base/multi_inst.h"

namespace {
constexpr char kReplaceSql[] = "REPLACE INTO install_states (package_name,install_state) VALUES (?,?)";
}  // namespace

std::wstring GetInstallStatesDbPath() {
  return MultiInst::GetInstance().GetAppDataSubPath(AppDataFolder::kDb, true) + L"\\install_states.db";
}

bool SaveInstallStateJson(SqliteDatabase& database, std::string_view package_name,
                          const std::function<std::string()>& write_state) {
  std::shared_lock<std::shared_mutex> lock(database.lock());
  const std::wstring& path = database.path();
  if (!database.database()) {
    ReportOnce(DatabaseFailureSite::kSaveStateNull, kDatabaseWrite, path, "db is null.", kReplaceSql);
    return false;
  }
  std::string sql;  // the expanded statement, once bound
  try {
    SQLite::Statement statement(*database.database(), kReplaceSql);
    statement.bind(1, std::string(package_name));
    statement.bind(2, write_state());
    // The SQL text is captured only after both binds, so a failure while preparing, binding or
    // running write_state reports an empty statement; only a failing exec carries the expanded
    // SQL.
    sql = statement.getExpandedSQL();
    statement.exec();
    return true;
  } catch (const SQLite::Exception& e) {
    ReportOnce(DatabaseFailureSite::kSaveStateSqlite, kDatabaseWrite, path, e.what(), sql);
  } catch (const std::exception& e) {
    ReportOnce(DatabaseFailureSite::kSaveStateStd, kDatabaseWrite, path, e.what(), sql);
  } catch (...) {
    ReportOnce(DatabaseFailureSite::kSaveStateUnknown, kDatabaseWrite, path, "unknown error.", sql);
  }
  return false;
}
