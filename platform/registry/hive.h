// Internal: one hive file, its cached connection and its tables.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry/registry.h"

namespace platform::registry::internal {

enum class HiveId { kMachine, kUser };

// One SQLite connection to a hive, shared by all threads of the process.
// Every use holds mu.
struct Hive {
  std::mutex mu;
  std::filesystem::path file;
  std::unique_ptr<SQLite::Database> db;
};

// The file of a hive for the current machine and user.
std::filesystem::path HiveFile(HiveId id);

// The hive of the current machine and user, opened (and created) on first use.
// Failures map to a Status.
Status GetHive(HiveId id, Hive** out);

// Runs fn inside one transaction of the hive (BEGIN IMMEDIATE when write is true) under
// the hive lock; commits when fn returns kSuccess, rolls back otherwise. SQLite errors
// become kAccessDenied (read-only hive) or kRegistryIoFailed.
Status RunInHive(HiveId id, bool write, const std::function<Status(SQLite::Database&)>& fn);

// Key rows.
struct KeyRow {
  std::int64_t id = 0;
  std::string path;  // folded, UTF-8
  std::wstring name;
};

std::optional<KeyRow> FindKey(SQLite::Database& db, const std::string& folded_path);
bool KeyExists(SQLite::Database& db, std::int64_t id);
// Creates every missing key on the path (components in original case); returns the last.
KeyRow EnsureKey(SQLite::Database& db, const std::vector<std::wstring>& components, bool* created);
std::vector<std::wstring> ChildNames(SQLite::Database& db, const std::string& folded_path);
bool HasChildren(SQLite::Database& db, const std::string& folded_path);
// Deletes the key's descendants (and their values); the key itself too when with_self.
void DeleteSubtree(SQLite::Database& db, const KeyRow& key, bool with_self);

// Value rows.
struct ValueRow {
  std::wstring name;
  std::uint32_t type = 0;
  std::string data;
};
std::optional<ValueRow> FindValue(SQLite::Database& db, std::int64_t key_id, std::wstring_view name);
std::vector<ValueRow> ListValues(SQLite::Database& db, std::int64_t key_id, bool with_data);
void PutValue(SQLite::Database& db, std::int64_t key_id, std::wstring_view name, std::uint32_t type,
              std::string_view data);
bool EraseValue(SQLite::Database& db, std::int64_t key_id, std::wstring_view name);

std::string Fold(std::wstring_view s);  // lower case, UTF-8

void DropHivesForTesting();

}  // namespace platform::registry::internal
