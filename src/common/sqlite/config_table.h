// The key-value configuration table "configs" (Configs.db) and the OEM table (OTable.db) that
// caches the client-update answer per sales channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/common/base/json_reader.h"
#include "src/common/sqlite/sqlite_database.h"

namespace config_table {

struct ConfigRecord {
  std::string key;
  std::string value;  // never encrypted
  bool encrypt = false;
  std::string json_data;  // stored as Base64 of XXTEA (keyed by the device id) when encrypt
};

inline constexpr char kConfigsCreateSql[] =
    "CREATE TABLE IF NOT EXISTS configs(id INTEGER PRIMARY KEY AUTOINCREMENT,key varchar(256) unique,value "
    "TEXT,encrypt int,json_data TEXT)";

class ConfigTable : public SqliteDatabase {
 public:
  explicit ConfigTable(const std::wstring& path);
  virtual ~ConfigTable() = default;

  // Inserts or replaces the row with the record's key.
  bool Set(const ConfigRecord& record);
  // Empty for an empty key, a missing row or a failure.
  std::optional<ConfigRecord> Get(std::string_view key);
  void Remove(std::string_view key);

 protected:
  // The current row of a "SELECT *" statement.
  virtual ConfigRecord ReadRecord(SQLite::Statement& statement);
};

// <app data>\db\Configs.db (the folder is created).
std::wstring GetConfigsDbPath();

}  // namespace config_table

namespace oem {

class OemTable : public config_table::ConfigTable {
 public:
  OemTable();  // <app data>\db\OTable.db
};

// "oem.channel.client_update_info.<channel>"
std::string ClientUpdateInfoKey(std::uint64_t channel);

// The cached JSON text of a channel's client-update answer, if any.
std::optional<std::string> GetClientUpdateInfoText(config_table::ConfigTable& table, std::uint64_t channel);
void SetClientUpdateInfoText(config_table::ConfigTable& table, std::uint64_t channel, const std::string& json);

// The cached answer read with the type's JSON reader; empty when absent, not JSON or not of the
// expected shape (no log, no report).
template <typename Info>
std::optional<Info> GetClientUpdateInfo(config_table::ConfigTable& table, std::uint64_t channel) {
  std::optional<std::string> text = GetClientUpdateInfoText(table, channel);
  if (!text) return std::nullopt;
  try {
    return base::ParseJson(*text).get<Info>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Stores the answer as compact JSON with its members in ascending key order.
template <typename Info>
void SetClientUpdateInfo(config_table::ConfigTable& table, std::uint64_t channel, const Info& info) {
  nlohmann::json j = info;
  SetClientUpdateInfoText(table, channel, j.dump());
}

}  // namespace oem
