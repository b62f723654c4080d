// Internal: one hive file, its cached connection and its tables.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/registry/registry.h"

namespace platform::registry::internal {

enum class HiveId { kMachine, kUser };

// One SQLite connection to a hive, shared by all threads of the process, with its prepared
// statements. Every use holds mu.
struct Hive {
  std::mutex mu;
  std::filesystem::path file;
  std::unique_ptr<SQLite::Database> db;
  std::unordered_map<std::string_view, std::unique_ptr<SQLite::Statement>> statements;  // by SQL text
};

// A cached statement of the hive, reset and unbound when the holder goes out of scope, so no
// read transaction outlives its use (the next read sees other processes' writes).
class Prepared {
 public:
  Prepared(Hive& hive, std::string_view sql);
  ~Prepared();
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  SQLite::Statement* operator->() { return stmt_; }
  SQLite::Statement& operator*() { return *stmt_; }

 private:
  SQLite::Statement* stmt_;
};

// The file of a hive for the current machine and user.
std::filesystem::path HiveFile(HiveId id);

// The hive of the current machine and user, opened (and created) on first use.
// Failures map to a Status.
Status GetHive(HiveId id, Hive** out);

enum class Mode {
  kRead,     // one DEFERRED transaction: several statements see one snapshot
  kReadOne,  // no transaction: fn runs a single statement, which sees its own snapshot
  kWrite,    // one BEGIN IMMEDIATE transaction
};

// Runs fn on the hive under the hive lock, in a transaction as the mode says; commits when
// fn returns kSuccess, rolls back otherwise. SQLite errors become kAccessDenied (read-only
// hive) or kRegistryIoFailed.
Status RunInHive(HiveId id, Mode mode, const std::function<Status(Hive&)>& fn);

// Key rows.
struct KeyRow {
  std::int64_t id = 0;
  std::string path;  // folded, UTF-8
  std::wstring name;
};

std::optional<KeyRow> FindKey(Hive& hive, const std::string& folded_path);
bool KeyExists(Hive& hive, std::int64_t id);
// Creates every missing key on the path (components in original case); returns the last.
KeyRow EnsureKey(Hive& hive, const std::vector<std::wstring>& components, bool* created);
std::vector<std::wstring> ChildNames(Hive& hive, const std::string& folded_path);
bool HasChildren(Hive& hive, const std::string& folded_path);
// Deletes the key's descendants (and their values); the key itself too when with_self.
void DeleteSubtree(Hive& hive, const KeyRow& key, bool with_self);

// Value rows.
struct ValueRow {
  std::wstring name;
  std::uint32_t type = 0;
  std::string data;
};
std::optional<ValueRow> FindValue(Hive& hive, std::int64_t key_id, std::wstring_view name);
// The key's value in one statement; *key_alive is false when the key is gone.
std::optional<ValueRow> FindKeyValue(Hive& hive, std::int64_t key_id, std::wstring_view name, bool* key_alive);
// The value of the key at folded_path in one statement; *key_found is false when there is no such key.
std::optional<ValueRow> FindPathValue(Hive& hive, const std::string& folded_path, std::wstring_view name,
                                      bool* key_found);
std::vector<ValueRow> ListValues(Hive& hive, std::int64_t key_id, bool with_data);
void PutValue(Hive& hive, std::int64_t key_id, std::wstring_view name, std::uint32_t type,
              std::string_view data);
bool EraseValue(Hive& hive, std::int64_t key_id, std::wstring_view name);

std::string Fold(std::wstring_view s);  // lower case, UTF-8

// Also forgets the time this process waited on locked hives.
void DropHivesForTesting();
void SetFailureSinkImpl(FailureSink sink);
void SetBusyWaitImpl(std::chrono::milliseconds per_operation, std::chrono::milliseconds per_run,
                     std::function<void(std::chrono::milliseconds)> sleep);

}  // namespace platform::registry::internal
