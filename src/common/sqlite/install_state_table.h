// The table install_states (install_states.db): the last app-install status sent to the store,
// one row per package.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/common/sqlite/sqlite_database.h"

inline constexpr char kInstallStatesCreateSql[] =
    "CREATE TABLE IF NOT EXISTS install_states(id INTEGER PRIMARY KEY AUTOINCREMENT,package_name varchar(256) "
    "unique,install_state TEXT)";

// <app data>\db\install_states.db (the folder is created).
std::wstring GetInstallStatesDbPath();

// Upserts the row of package_name with the text write_state gives, called once the statement
// is prepared. A failure of write_state (an exception) fails the write: it is reported as one
// (operation 2, no SQL text yet) and nothing is stored.
bool SaveInstallStateJson(SqliteDatabase& database, std::string_view package_name,
                          const std::function<std::string()>& write_state);

// A state record with a pkgname member and a JSON writer: its compact JSON.
template <typename State>
bool SaveInstallState(SqliteDatabase& database, const State& state) {
  return SaveInstallStateJson(database, state.pkgname, [&state] { return nlohmann::json(state).dump(); });
}
