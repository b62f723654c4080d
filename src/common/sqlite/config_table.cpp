/*
 * Stores and reads rows of the configs table through the database handle the SqliteDatabase base
 * opened. Set, Get and Remove share one pattern: take lock_ shared, fail at once when the handle
 * is null, prepare one statement, and turn each kind of exception into a one-time report at its
 * own failure site. When a record's encrypt flag is set, only json_data is encrypted, keyed by the
 * device GUID, and ReadRecord decrypts it with the same key. The oem helpers keep one row per
 * sales channel in that table.
 */
#include "src/common/sqlite/config_table.h"

#include <fmt/format.h>

#include <mutex>

#include "src/common/base/device_id.h"
#include "src/common/base/multi_inst.h"
#include "libs/xxtea/xxtea.h"

namespace config_table {
namespace {

// REPLACE on the unique key column removes any row with that key and inserts a new one, so Set
// both adds and overwrites.
constexpr char kReplaceSql[] = "REPLACE INTO configs (key,value,encrypt,json_data) VALUES (?,?,?,?)";
// SELECT * returns the columns in schema order, id first, which is why ReadRecord reads indexes 1
// to 4.
constexpr char kSelectSql[] = "SELECT * FROM configs where key=?";
constexpr char kDeleteSql[] = "DELETE FROM configs where key=?";
constexpr char kNullDb[] = "db is null.";
constexpr char kUnknownError[] = "unknown error.";

std::wstring DbFolderFile(const wchar_t* name) {
  return MultiInst::GetInstance().GetAppDataSubPath(AppDataFolder::kDb, true) + L"\\" + name;
}

}  // namespace

ConfigTable::ConfigTable(const std::wstring& path) { Initialize(path, kConfigsCreateSql); }

// The shared lock lets calls on one table run side by side. A null handle, left by a failed
// Initialize, fails at once and is reported once at its own site.
bool ConfigTable::Set(const ConfigRecord& record) {
  std::shared_lock<std::shared_mutex> lock(lock_);
  if (!database_) {
    ReportOnce(DatabaseFailureSite::kSetNull, kDatabaseWrite, path_, kNullDb, kReplaceSql);
    return false;
  }
  try {
    SQLite::Statement statement(*database_, kReplaceSql);
    statement.bind(1, record.key);
    statement.bind(2, record.value);
    statement.bind(3, record.encrypt ? 1 : 0);
    // Only json_data is encrypted, keyed by this device's GUID; value is bound as given, and
    // column 3 holds 1 or 0 so ReadRecord knows to decrypt.
    if (record.encrypt) {
      statement.bind(4, base::XxteaEncryptToBase64(record.json_data, base::pral_guid::GetDeviceGuid()));
    } else {
      statement.bind(4, record.json_data);
    }
    statement.exec();
    return true;
  } catch (const SQLite::Exception& e) {
    ReportOnce(DatabaseFailureSite::kSetSqlite, kDatabaseWrite, path_, e.what(), kReplaceSql);
  } catch (const std::exception& e) {
    ReportOnce(DatabaseFailureSite::kSetStd, kDatabaseWrite, path_, e.what(), kReplaceSql);
  } catch (...) {
    ReportOnce(DatabaseFailureSite::kSetUnknown, kDatabaseWrite, path_, kUnknownError, kReplaceSql);
  }
  return false;
}

std::optional<ConfigRecord> ConfigTable::Get(std::string_view key) {
  // An empty key returns before taking the lock and without any report.
  if (key.empty()) return std::nullopt;
  std::shared_lock<std::shared_mutex> lock(lock_);
  if (!database_) {
    ReportOnce(DatabaseFailureSite::kGetNull, kDatabaseRead, path_, kNullDb, kSelectSql);
    return std::nullopt;
  }
  try {
    SQLite::Statement statement(*database_, kSelectSql);
    statement.bind(1, std::string(key));  // bound with its length
    // No matching row is not a failure: the result is empty and nothing is reported.
    if (!statement.executeStep()) return std::nullopt;
    // ReadRecord runs inside the try, so whatever it throws is caught below and the result becomes
    // empty.
    return ReadRecord(statement);
  } catch (const SQLite::Exception& e) {
    ReportOnce(DatabaseFailureSite::kGetSqlite, kDatabaseRead, path_, e.what(), kSelectSql);
  } catch (const std::exception& e) {
    ReportOnce(DatabaseFailureSite::kGetStd, kDatabaseRead, path_, e.what(), kSelectSql);
  } catch (...) {
    ReportOnce(DatabaseFailureSite::kGetUnknown, kDatabaseRead, path_, kUnknownError, kSelectSql);
  }
  return std::nullopt;
}

void ConfigTable::Remove(std::string_view key) {
  // As in Get, an empty key is dropped silently; deleting a key that has no row runs without
  // error.
  if (key.empty()) return;
  std::shared_lock<std::shared_mutex> lock(lock_);
  if (!database_) {
    ReportOnce(DatabaseFailureSite::kRemoveNull, kDatabaseDelete, path_, kNullDb, kDeleteSql);
    return;
  }
  try {
    SQLite::Statement statement(*database_, kDeleteSql);
    statement.bind(1, std::string(key));
    statement.exec();
  } catch (const SQLite::Exception& e) {
    ReportOnce(DatabaseFailureSite::kRemoveSqlite, kDatabaseDelete, path_, e.what(), kDeleteSql);
  } catch (const std::exception& e) {
    ReportOnce(DatabaseFailureSite::kRemoveStd, kDatabaseDelete, path_, e.what(), kDeleteSql);
  } catch (...) {
    ReportOnce(DatabaseFailureSite::kRemoveUnknown, kDatabaseDelete, path_, kUnknownError, kDeleteSql);
  }
}

// Columns 1 to 4 are key, value, encrypt and json_data; any nonzero encrypt counts as set, and
// json_data is then decrypted with the same device GUID key Set used.
ConfigRecord ConfigTable::ReadRecord(SQLite::Statement& statement) {
  ConfigRecord record;
  record.key = statement.getColumn(1).getString();
  record.value = statement.getColumn(2).getString();
  record.encrypt = statement.getColumn(3).getInt() != 0;
  record.json_data = statement.getColumn(4).getString();
  if (record.encrypt) {
    record.json_data = base::XxteaDecryptFromBase64(record.json_data, base::pral_guid::GetDeviceGuid());
  }
  return record;
}

std::wstring GetConfigsDbPath() { return DbFolderFile(L"Configs.db"); }

}  // namespace config_table

namespace oem {

// Builds the path the same way as DbFolderFile, so OTable.db sits beside Configs.db and gets the
// configs schema.
OemTable::OemTable()
    : config_table::ConfigTable(MultiInst::GetInstance().GetAppDataSubPath(AppDataFolder::kDb, true) +
                                L"\\OTable.db") {}

// Channel 4 gives "oem.channel.client_update_info.4", so each channel has its own row.
std::string ClientUpdateInfoKey(std::uint64_t channel) {
  return fmt::format("oem.channel.client_update_info.{}", channel);
}

// Only the value column is returned; an empty result covers both a missing row and a failed read.
std::optional<std::string> GetClientUpdateInfoText(config_table::ConfigTable& table, std::uint64_t channel) {
  std::optional<config_table::ConfigRecord> record = table.Get(ClientUpdateInfoKey(channel));
  if (!record) return std::nullopt;
  return record->value;
}

void SetClientUpdateInfoText(config_table::ConfigTable& table, std::uint64_t channel, const std::string& json) {
  // The JSON goes into value, unencrypted, with json_data empty; Set's result is dropped, so a
  // failed write leaves only the one-time database report.
  table.Set(config_table::ConfigRecord{ClientUpdateInfoKey(channel), json, false, ""});
}

}  // namespace oem
