// The table install_states (install_states.db): the last app-install status sent to the store,
// one row per package.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/common/sqlite/sqlite_database.h"

inline constexpr char kInstallStatesCreateSql[] =
    "CREATE TABLE IF NOT EXISTS install_states(id INTEGER PRIMARY KEY AUTOINCREMENT,package_name varchar(256) "
    "unique,install_state TEXT)";

// <app data>\db\install_states.db (the folder is created).
std::wstring GetInstallStatesDbPath();

// Upserts the row of package_name with the compact JSON of the state.
bool SaveInstallStateJson(SqliteDatabase& database, std::string_view package_name, const std::string& state_json);

// A state record with a pkgname member and a JSON writer.
template <typename State>
bool SaveInstallState(SqliteDatabase& database, const State& state) {
  std::string json;
  try {
    json = nlohmann::json(state).dump();
  } catch (const nlohmann::json::exception&) {
    json.clear();
  }
  return SaveInstallStateJson(database, state.pkgname, json);
}
