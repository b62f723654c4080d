#include "platform/registry/hive.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "platform/machine/machine.h"
#include "platform/text/text.h"

namespace fs = std::filesystem;

namespace platform::registry::internal {
namespace {

// How long a locked hive is waited for: each operation at most kBusyOperationMs, and the whole
// process at most kBusyRunMs in all, so a hive held locked for good costs one run one wait, not
// one wait per operation. The wait is the sum of the busy handler's own pauses.
constexpr std::int64_t kBusyOperationMs = 30000;
constexpr std::int64_t kBusyRunMs = 30000;

struct BusyPolicy {
  std::mutex mu;
  std::int64_t operation_ms = kBusyOperationMs;
  std::int64_t run_ms = kBusyRunMs;
  std::int64_t spent_ms = 0;  // waited so far by this process
  std::function<void(std::chrono::milliseconds)> sleep;  // tests
};

BusyPolicy& Busy() {
  static auto* policy = new BusyPolicy;  // never destroyed
  return *policy;
}

// Time this thread's current operation has waited; SQLite calls the handler with count 0 at the
// start of each wait.
thread_local std::int64_t t_operation_waited_ms = 0;

int BusyHandler(void*, int count) {
  if (count == 0) t_operation_waited_ms = 0;
  BusyPolicy& policy = Busy();
  std::function<void(std::chrono::milliseconds)> sleep;
  std::int64_t pause = 0;
  {
    std::lock_guard<std::mutex> lock(policy.mu);
    const std::int64_t left = std::min(policy.operation_ms - t_operation_waited_ms, policy.run_ms - policy.spent_ms);
    if (left <= 0) return 0;
    // Short pauses first, for the brief locks of other writers; then steady 50 ms steps.
    pause = std::min<std::int64_t>(left, count < 5 ? 1 + count : count < 10 ? 10 : 50);
    policy.spent_ms += pause;
    sleep = policy.sleep;
  }
  t_operation_waited_ms += pause;
  if (sleep) {
    sleep(std::chrono::milliseconds(pause));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
  return 1;
}

struct SinkSlot {
  std::mutex mu;
  FailureSink sink;
  std::set<std::string> told;  // each message once: a damaged hive fails every call alike
};

SinkSlot& Sink() {
  static auto* slot = new SinkSlot;  // never destroyed
  return *slot;
}

const char* HiveName(HiveId id) { return id == HiveId::kMachine ? "HKLM" : "HKCU"; }

// Tells the sink why a hive failed: the hive, its file, what was done and SQLite's own words.
void ReportFailure(HiveId id, const fs::path& file, const char* what, const SQLite::Exception& e) {
  {
    std::lock_guard<std::mutex> lock(Sink().mu);
    if (!Sink().sink) return;
  }
  std::string message = std::string(HiveName(id)) + " hive " + file.string() + ": " + what + " failed: " + e.what() +
                        " (SQLite " + std::to_string(e.getExtendedErrorCode()) + ")";
  if ((e.getErrorCode() & 0xff) == SQLITE_BUSY) {
    std::lock_guard<std::mutex> lock(Busy().mu);
    message += " after " + std::to_string(t_operation_waited_ms) + " ms; " + std::to_string(Busy().spent_ms) + " of " +
               std::to_string(Busy().run_ms) + " ms waited in this run";
  }
  FailureSink sink;
  {
    std::lock_guard<std::mutex> lock(Sink().mu);
    if (!Sink().told.insert(message).second) return;
    sink = Sink().sink;
  }
  if (sink) sink(message);
}

struct HiveCache {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Hive>> hives;  // by file path
  // The hive found for each machine root, user context and hive id: spares the user lookup
  // and folder checks behind HiveFile on every call.
  std::map<std::string, Hive*> by_context;
};

// What the hive file depends on besides the hive id: the machine root and who we run as.
std::string ContextKey(HiveId id) {
  std::string key = platform::machine::MachineRoot().string();
  key += '\0';
  key += id == HiveId::kMachine ? 'M' : 'U';
  if (id == HiveId::kUser) {
    key += std::to_string(::geteuid());
    for (const char* var : {"SUDO_UID", "PKEXEC_UID"}) {
      key += '\0';
      if (const char* v = std::getenv(var)) key += v;
    }
  }
  return key;
}

HiveCache& Cache() {
  static auto* cache = new HiveCache;  // never destroyed: threads may use hives at exit
  return *cache;
}

std::string SafeUserName() {
  std::string name = text::WideToUtf8(platform::machine::UserName());
  for (char& c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '.' || c == '_' || c == '-')) c = '_';
  }
  if (name.empty() || name == "." || name == "..") name = "user";
  return name;
}

}  // namespace

fs::path HiveFile(HiveId id) {
  fs::path dir = platform::machine::MachineStateDir("registry");
  if (id == HiveId::kMachine) return dir / "HKLM.db";
  return dir / "users" / SafeUserName() / "HKCU.db";
}

namespace {

// HKLM lives in the registry folder (writable by whoever made the machine, normally root).
// Each user's HKCU lives in a folder of its own below registry/users (sticky and open to all,
// like /tmp), owned by that user, so an unelevated process can write its own hive and the
// files SQLite keeps beside it. Returns false when the user folder belongs to someone else.
bool PrepareFolders(const fs::path& file, HiveId id) {
  std::error_code ec;
  if (id == HiveId::kMachine) {
    fs::create_directories(file.parent_path(), ec);
    return true;
  }
  const fs::path user_dir = file.parent_path();
  const fs::path users = user_dir.parent_path();
  if (::mkdir(users.c_str(), 01777) == 0) ::chmod(users.c_str(), 01777);
  if (::mkdir(user_dir.c_str(), 0700) == 0) ::chmod(user_dir.c_str(), 0700);
  struct stat st {};
  if (::lstat(user_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const uid_t uid = platform::machine::UserId();
  if (st.st_uid == uid) return true;
  if (::geteuid() != 0) return false;  // someone else's folder: never use it
  return ::lchown(user_dir.c_str(), uid, static_cast<gid_t>(-1)) == 0;
}

// Creates the hive file with its mode before SQLite sees it (SQLite gives the -wal and
// -shm files the same mode and, when run as root, the same owner).
void PrepareFile(const fs::path& file, HiveId id) {
  const mode_t mode = id == HiveId::kMachine ? 0644 : 0600;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return;  // exists (or cannot be made: SQLite reports it)
  ::fchmod(fd, mode);
  if (id == HiveId::kUser && ::geteuid() == 0) {
    const uid_t uid = platform::machine::UserId();
    if (uid != 0 && ::fchown(fd, uid, static_cast<gid_t>(-1)) != 0) {
      // The hive stays root's; the user reads it only through an elevated process.
    }
  }
  ::close(fd);
}

// Keeps the -wal and -shm files when the last connection closes, so processes that may only
// read the hive (HKLM for an unelevated process) can still open it.
void KeepWalFiles(SQLite::Database& db) {
  int keep = 1;
  sqlite3_file_control(db.getHandle(), "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
}

void CreateSchema(SQLite::Database& db) {
  // Converting to WAL takes a short exclusive lock; the busy time-out covers a racing process.
  db.exec("PRAGMA journal_mode=WAL");
  db.exec("PRAGMA synchronous=NORMAL");
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  db.exec(
      "CREATE TABLE IF NOT EXISTS keys("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " path TEXT NOT NULL UNIQUE,"
      " parent TEXT NOT NULL,"
      " name TEXT NOT NULL);"
      "CREATE INDEX IF NOT EXISTS keys_by_parent ON keys(parent, path);"
      "CREATE TABLE IF NOT EXISTS vals("
      " key_id INTEGER NOT NULL,"
      " fname TEXT NOT NULL,"
      " name TEXT NOT NULL,"
      " type INTEGER NOT NULL,"
      " data BLOB NOT NULL,"
      " PRIMARY KEY(key_id, fname));"
      "INSERT OR IGNORE INTO keys(path, parent, name) VALUES('', '', '');");
  tx.commit();
}

// Opens the hive's database, in WAL mode and with its tables. Processes opening a new hive at
// once race to convert it to WAL and to create the tables; SQLite answers some of those lock
// conflicts with SQLITE_BUSY at once, without calling the busy handler, so the whole open is
// tried again under the same busy policy.
void OpenDatabase(Hive& hive, const fs::path& file) {
  for (int count = 0;; ++count) {
    try {
      hive.db.reset();
      hive.db = std::make_unique<SQLite::Database>(
          file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX);
      sqlite3_busy_handler(hive.db->getHandle(), BusyHandler, nullptr);
      sqlite3_limit(hive.db->getHandle(), SQLITE_LIMIT_LENGTH, kMaxValueBytes);
      KeepWalFiles(*hive.db);
      CreateSchema(*hive.db);
      return;
    } catch (const SQLite::Exception& e) {
      if ((e.getErrorCode() & 0xff) != SQLITE_BUSY || BusyHandler(nullptr, count) == 0) throw;
    }
  }
}

Status MapError(int code) {
  switch (code & 0xff) {
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return Status::kAccessDenied;
    case SQLITE_CANTOPEN:
      return Status::kAccessDenied;
    default:
      return Status::kRegistryIoFailed;
  }
}

std::wstring FromUtf8(const std::string& s) { return text::Utf8ToWide(s); }

std::string BlobOf(const SQLite::Column& c) {
  const void* p = c.getBlob();
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(c.getBytes())) : std::string();
}

}  // namespace

std::string Fold(std::wstring_view s) { return text::WideToUtf8(text::ToLower(s)); }

Status GetHive(HiveId id, Hive** out) {
  HiveCache& cache = Cache();
  std::string context = ContextKey(id);
  std::lock_guard<std::mutex> lock(cache.mu);
  if (auto known = cache.by_context.find(context); known != cache.by_context.end()) {
    *out = known->second;
    return Status::kSuccess;
  }
  fs::path file = HiveFile(id);
  auto it = cache.hives.find(file.string());
  if (it != cache.hives.end()) {
    *out = it->second.get();
    cache.by_context.emplace(std::move(context), *out);
    return Status::kSuccess;
  }
  auto hive = std::make_unique<Hive>();
  hive->file = file;
  if (!PrepareFolders(file, id)) return Status::kAccessDenied;
  try {
    PrepareFile(file, id);
    OpenDatabase(*hive, file);
  } catch (const SQLite::Exception& e) {
    bool serves_reads = false;
    if (hive->db) {
      // A read-only hive that already has its tables still serves reads.
      try {
        SQLite::Statement probe(*hive->db, "SELECT 1 FROM keys WHERE path=''");
        serves_reads = probe.executeStep();
      } catch (const SQLite::Exception&) {
      }
    }
    if (!serves_reads) {
      ReportFailure(id, file, "open", e);
      return MapError(e.getErrorCode());
    }
  }
  *out = hive.get();
  cache.hives.emplace(file.string(), std::move(hive));
  cache.by_context.emplace(std::move(context), *out);
  return Status::kSuccess;
}

Prepared::Prepared(Hive& hive, std::string_view sql) {
  std::unique_ptr<SQLite::Statement>& slot = hive.statements[sql];
  if (!slot) {
    try {
      slot = std::make_unique<SQLite::Statement>(*hive.db, std::string(sql));
    } catch (...) {
      hive.statements.erase(sql);
      throw;
    }
  }
  stmt_ = slot.get();
}

Prepared::~Prepared() {
  stmt_->tryReset();
  try {
    stmt_->clearBindings();
  } catch (const SQLite::Exception&) {
    // Every use binds all parameters again.
  }
}

Status RunInHive(HiveId id, Mode mode, const std::function<Status(Hive&)>& fn) {
  Hive* hive = nullptr;
  Status st = GetHive(id, &hive);
  if (st != Status::kSuccess) return st;
  std::optional<SQLite::Exception> failure;
  {
    std::lock_guard<std::mutex> lock(hive->mu);
    try {
      if (mode == Mode::kReadOne) return fn(*hive);
      SQLite::Transaction tx(*hive->db, mode == Mode::kWrite ? SQLite::TransactionBehavior::IMMEDIATE
                                                             : SQLite::TransactionBehavior::DEFERRED);
      st = fn(*hive);
      if (st == Status::kSuccess) tx.commit();
      return st;  // otherwise the destructor rolls back
    } catch (const SQLite::Exception& e) {
      failure = e;
    }
  }
  ReportFailure(id, hive->file, mode == Mode::kWrite ? "write" : "read", *failure);
  return MapError(failure->getErrorCode());
}

std::optional<KeyRow> FindKey(Hive& hive, const std::string& folded_path) {
  Prepared q(hive, "SELECT id, name FROM keys WHERE path=?");
  q->bind(1, folded_path);
  if (!q->executeStep()) return std::nullopt;
  return KeyRow{q->getColumn(0).getInt64(), folded_path, FromUtf8(q->getColumn(1).getString())};
}

bool KeyExists(Hive& hive, std::int64_t id) {
  Prepared q(hive, "SELECT 1 FROM keys WHERE id=?");
  q->bind(1, static_cast<int64_t>(id));
  return q->executeStep();
}

KeyRow EnsureKey(Hive& hive, const std::vector<std::wstring>& components, bool* created) {
  std::string path;
  std::optional<KeyRow> row = FindKey(hive, path);
  bool made = false;
  for (const std::wstring& comp : components) {
    std::string parent = path;
    path = path.empty() ? Fold(comp) : path + "\\" + Fold(comp);
    row = FindKey(hive, path);
    if (!row) {
      Prepared ins(hive, "INSERT INTO keys(path, parent, name) VALUES(?, ?, ?)");
      ins->bind(1, path);
      ins->bind(2, parent);
      ins->bind(3, text::WideToUtf8(comp));
      ins->exec();
      row = KeyRow{hive.db->getLastInsertRowid(), path, comp};
      made = true;
    } else {
      made = false;
    }
  }
  if (created) *created = made;
  return *row;
}

std::vector<std::wstring> ChildNames(Hive& hive, const std::string& folded_path) {
  Prepared q(hive, "SELECT name FROM keys WHERE parent=? AND path<>'' ORDER BY path");
  q->bind(1, folded_path);
  std::vector<std::wstring> names;
  while (q->executeStep()) names.push_back(FromUtf8(q->getColumn(0).getString()));
  return names;
}

bool HasChildren(Hive& hive, const std::string& folded_path) {
  Prepared q(hive, "SELECT 1 FROM keys WHERE parent=? AND path<>'' LIMIT 1");
  q->bind(1, folded_path);
  return q->executeStep();
}

void DeleteSubtree(Hive& hive, const KeyRow& key, bool with_self) {
  // Descendants: paths in [prefix, prefix with '\' raised to ']'), byte order.
  std::string lo, hi;
  if (key.path.empty()) {
    Prepared dv(hive, "DELETE FROM vals WHERE key_id IN (SELECT id FROM keys WHERE path<>'')");
    dv->exec();
    Prepared dk(hive, "DELETE FROM keys WHERE path<>''");
    dk->exec();
  } else {
    lo = key.path + "\\";
    hi = key.path + "]";
    Prepared dv(hive, "DELETE FROM vals WHERE key_id IN (SELECT id FROM keys WHERE path>=? AND path<?)");
    dv->bind(1, lo);
    dv->bind(2, hi);
    dv->exec();
    Prepared dk(hive, "DELETE FROM keys WHERE path>=? AND path<?");
    dk->bind(1, lo);
    dk->bind(2, hi);
    dk->exec();
  }
  if (with_self && !key.path.empty()) {
    Prepared dv(hive, "DELETE FROM vals WHERE key_id=?");
    dv->bind(1, static_cast<int64_t>(key.id));
    dv->exec();
    Prepared dk(hive, "DELETE FROM keys WHERE id=?");
    dk->bind(1, static_cast<int64_t>(key.id));
    dk->exec();
  } else {
    Prepared dv(hive, "DELETE FROM vals WHERE key_id=?");
    dv->bind(1, static_cast<int64_t>(key.id));
    dv->exec();
  }
}

std::optional<ValueRow> FindValue(Hive& hive, std::int64_t key_id, std::wstring_view name) {
  Prepared q(hive, "SELECT name, type, data FROM vals WHERE key_id=? AND fname=?");
  q->bind(1, static_cast<int64_t>(key_id));
  q->bind(2, Fold(name));
  if (!q->executeStep()) return std::nullopt;
  return ValueRow{FromUtf8(q->getColumn(0).getString()), static_cast<std::uint32_t>(q->getColumn(1).getInt64()),
                  BlobOf(q->getColumn(2))};
}

std::optional<ValueRow> FindKeyValue(Hive& hive, std::int64_t key_id, std::wstring_view name, bool* key_alive) {
  Prepared q(hive,
             "SELECT v.name, v.type, v.data FROM keys k LEFT JOIN vals v ON v.key_id=k.id AND v.fname=?2 "
             "WHERE k.id=?1");
  q->bind(1, static_cast<int64_t>(key_id));
  q->bind(2, Fold(name));
  *key_alive = q->executeStep();
  if (!*key_alive || q->getColumn(0).isNull()) return std::nullopt;
  return ValueRow{FromUtf8(q->getColumn(0).getString()), static_cast<std::uint32_t>(q->getColumn(1).getInt64()),
                  BlobOf(q->getColumn(2))};
}

std::optional<ValueRow> FindPathValue(Hive& hive, const std::string& folded_path, std::wstring_view name,
                                      bool* key_found) {
  Prepared q(hive,
             "SELECT v.name, v.type, v.data FROM keys k LEFT JOIN vals v ON v.key_id=k.id AND v.fname=?2 "
             "WHERE k.path=?1");
  q->bind(1, folded_path);
  q->bind(2, Fold(name));
  *key_found = q->executeStep();
  if (!*key_found || q->getColumn(0).isNull()) return std::nullopt;
  return ValueRow{FromUtf8(q->getColumn(0).getString()), static_cast<std::uint32_t>(q->getColumn(1).getInt64()),
                  BlobOf(q->getColumn(2))};
}

std::vector<ValueRow> ListValues(Hive& hive, std::int64_t key_id, bool with_data) {
  Prepared q(hive, with_data ? "SELECT name, type, data FROM vals WHERE key_id=? ORDER BY rowid"
                                    : "SELECT name, type FROM vals WHERE key_id=? ORDER BY rowid");
  q->bind(1, static_cast<int64_t>(key_id));
  std::vector<ValueRow> rows;
  while (q->executeStep()) {
    ValueRow row{FromUtf8(q->getColumn(0).getString()), static_cast<std::uint32_t>(q->getColumn(1).getInt64()), {}};
    if (with_data) row.data = BlobOf(q->getColumn(2));
    rows.push_back(std::move(row));
  }
  return rows;
}

void PutValue(Hive& hive, std::int64_t key_id, std::wstring_view name, std::uint32_t type,
              std::string_view data) {
  Prepared q(hive,
             "INSERT INTO vals(key_id, fname, name, type, data) VALUES(?, ?, ?, ?, ?) "
             "ON CONFLICT(key_id, fname) DO UPDATE SET type=excluded.type, data=excluded.data");
  q->bind(1, static_cast<int64_t>(key_id));
  q->bind(2, Fold(name));
  q->bind(3, text::WideToUtf8(name));
  q->bind(4, static_cast<int64_t>(type));
  q->bind(5, data.data() ? static_cast<const void*>(data.data()) : static_cast<const void*>(""),
         static_cast<int>(data.size()));
  q->exec();
}

bool EraseValue(Hive& hive, std::int64_t key_id, std::wstring_view name) {
  Prepared q(hive, "DELETE FROM vals WHERE key_id=? AND fname=?");
  q->bind(1, static_cast<int64_t>(key_id));
  q->bind(2, Fold(name));
  return q->exec() > 0;
}

void DropHivesForTesting() {
  HiveCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mu);
  cache.by_context.clear();
  cache.hives.clear();
  std::lock_guard<std::mutex> busy(Busy().mu);
  Busy().spent_ms = 0;
  std::lock_guard<std::mutex> sink(Sink().mu);
  Sink().told.clear();
}

void SetFailureSinkImpl(FailureSink sink) {
  std::lock_guard<std::mutex> lock(Sink().mu);
  Sink().sink = std::move(sink);
}

void SetBusyWaitImpl(std::chrono::milliseconds per_operation, std::chrono::milliseconds per_run,
                     std::function<void(std::chrono::milliseconds)> sleep) {
  std::lock_guard<std::mutex> lock(Busy().mu);
  Busy().operation_ms = per_operation.count();
  Busy().run_ms = per_run.count();
  Busy().spent_ms = 0;
  Busy().sleep = std::move(sleep);
}

}  // namespace platform::registry::internal
