/*
 * Keeps reporting requests in a SQLite table so they survive until they are sent. Init opens or
 * creates the database file, registers POWER, creates the table, switches to WAL, and clears the
 * running flags unless another process of the same application key holds the named mutex. Requests
 * are inserted with a running flag; LoadPendingRequests loads up to ten at a time and marks them
 * running in the same transaction. After a failed send, a row's content, count and failure time
 * are updated and its flag is cleared so it can be loaded again; a row that is done is deleted.
 * Rows with ten or more attempts come back only after a pause that grows with the square of their
 * count.
 */
#include "analytics_sdk/report/request_storage.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <cmath>
#include <stdexcept>
#include <nlohmann/json.hpp>

#include "analytics_sdk/report/sdk_settings.h"
#include "analytics_sdk/report/utils/log/logger.h"
#include "analytics_sdk/report/utils/path_util.h"
#include "analytics_sdk/report/utils/utf8_string.h"
#include "analytics_sdk/report/vintor_request.h"
#include "platform/sync/named_mutex.h"

namespace Vintor {
namespace {

// The AUTOINCREMENT id grows with each insert. Loading orders by it, so rows of equal priority
// come out first in, first out.
constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS vintor_events(id INTEGER PRIMARY KEY AUTOINCREMENT,event_code TEXT,"
    "priority INTEGER,report_count INTEGER,event_time BIGINT,event_content BLOB,"
    "last_upload_failed_time INTEGER,running INTEGER)";

// Registered for exactly two arguments in CreateTableIfNotExist. Both arguments are taken as
// doubles, and any other argument count yields NULL.
void PowerFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc != 2) {
    sqlite3_result_null(context);
    return;
  }
  sqlite3_result_double(context, std::pow(sqlite3_value_double(argv[0]), sqlite3_value_double(argv[1])));
}

// The parameter map as compact JSON; false when it cannot be written, logged as a line of
// the calling operation `function`.
bool ParamText(const VintorRequest& request, std::string* text, std::string_view function) {
  try {
    // dump throws a type_error when a string is not valid UTF-8, and that error lands in the catch
    // below.
    nlohmann::json j = request.params;
    *text = j.dump();
    return true;
  } catch (const nlohmann::json::exception& e) {
    VLOG_FOR(kLogError, function) << "json error:" << e.what();
    return false;
  }
}

// Accepts a drive letter followed by a colon: "D:\data" and even "C:" alone give true, while
// "/tmp/x" gives false.
bool LooksLikeWindowsPath(const std::string& path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

}  // namespace

RequestStorage::RequestStorage() = default;
RequestStorage::~RequestStorage() = default;

// A non-empty data_dir is returned unchanged. When the app data folder is missing or the subfolder
// cannot be created, the result is the empty data_dir, and MakeDbPath then falls back to a bare
// file name, which SQLite opens relative to the working directory.
std::string RequestStorage::DefaultDataFolder(const std::string& data_dir) {
  if (!data_dir.empty()) return data_dir;
  std::wstring folder = utils::GetAppDataFolder();
  if (folder.empty()) return data_dir;
  utils::AppendBackslash(folder);
  folder += L"Morvane\\vintor";
  if (!utils::CreateDirectoryTree(folder)) return data_dir;
  return utils::WideToUtf8(folder);
}

// For example, app key "k" in folder "D:\x" gives the native form of "D:\x\zr_k_0e.db", while
// folder "/tmp/t" gives "/tmp/t/zr_k_0e.db". If NativePath comes back empty, the generic join
// below is used.
std::string RequestStorage::MakeDbPath(const std::string& data_dir, const VintorConfig& config) {
  std::string folder = DefaultDataFolder(data_dir);
  std::string file = "zr_" + config.app_key + "_0e.db";
  if (folder.empty()) return file;
  if (LooksLikeWindowsPath(folder)) {
    std::wstring windows = utils::Utf8ToWide(folder);
    utils::AppendBackslash(windows);
    const platform::files::NativePath native = utils::NativePath(windows + utils::Utf8ToWide(file));
    if (!native.empty()) return native.string();
  }
  // A native folder (tests and hosts that pass one).
  if (folder.back() != '/' && folder.back() != '\\') folder += '/';
  return folder + file;
}

// Builds "(now - last_upload_failed_time) > POWER(report_count - 3 + 1, 2)", with now fixed at the
// moment of building. A row with report_count 10 needs more than 64 seconds since its last
// failure, and one with count 12 needs more than 100.
std::string RequestStorage::MakeRetryCondition() {
  return std::string(" ( ") + std::to_string(NowSeconds()) + " - " + "last_upload_failed_time" + " ) " + " > " +
         " POWER( " + " ( " + "report_count" + " - " + "3" + " + 1 )" + " , " + " 2 " + " ) ";
}

// The order is required: the table and POWER must exist before UpdateRequestState runs its UPDATE.
// A failed open leaves db_ null, and the method returns false.
bool RequestStorage::Init(const std::string& data_dir, const VintorConfig& config) {
  std::string path = MakeDbPath(data_dir, config);
  try {
    db_ = std::make_shared<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  } catch (const SQLite::Exception& e) {
    VLOG_ERROR << "db init error:" << e.what() << ", path: " << path;
    db_.reset();
    return false;
  }
  if (!CreateTableIfNotExist()) return false;
  return UpdateRequestState(config.app_key);
}

bool RequestStorage::CreateTableIfNotExist() {
  try {
    int rc = sqlite3_create_function(db_->getHandle(), "POWER", 2, SQLITE_UTF8, nullptr, PowerFunction,
                                     nullptr, nullptr);
    if (rc != SQLITE_OK) throw SQLite::Exception(db_->getHandle(), rc);
    db_->exec(kCreateTable);
    // Runs POWER once, so that a function that cannot be called shows up in Init rather than in
    // the first load.
    SQLite::Statement check(*db_, "SELECT POWER(2, 2)");
    check.executeStep();
    // WAL with synchronous FULL makes each committed row durable before the commit returns.
    db_->exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;");
    return true;
  } catch (const SQLite::Exception& e) {
    VLOG_ERROR << "db query error:" << e.what();
    return false;
  }
}

bool RequestStorage::UpdateRequestState(const std::string& app_key) {
  // The handle is held while this storage lives, also when another process made the mutex:
  // a process started after that one ended must still see that rows are in flight here.
  auto created = platform::sync::NamedMutex::Create("Local\\TVintorClient_" + app_key);
  presence_ = std::move(created.mutex);
  // The mutex already existed, so another live process of this application key may have rows
  // marked running that it is still sending; clearing them would let this process load and send
  // them too.
  if (created.status == platform::sync::NamedMutex::Status::kAlreadyExists) return true;
  try {
    // This process is the first one, so any row still marked running was left by a process that
    // ended mid-send, and it is made loadable again.
    db_->exec("UPDATE vintor_events SET running = 0");
    VLOG_ERROR << "update db state........";
    return true;
  } catch (const SQLite::Exception& e) {
    VLOG_ERROR << "db query error:" << e.what();
    return false;
  }
}

// The row is inserted with last_upload_failed_time 0, and the content is bound as a blob of JSON
// text. last_insert_rowid is read on the same connection, so it yields this insert's id.
bool RequestStorage::RecordRequest(const VintorRequest& request, int running, int64_t* id) {
  std::string text;
  if (!ParamText(request, &text, "RequestStorage::RecordRequest")) return false;
  try {
    SQLite::Statement insert(*db_,
                             "INSERT INTO vintor_events (event_code, priority, report_count, event_time, "
                             "event_content, last_upload_failed_time, running) VALUES (?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, request.event_code);
    insert.bind(2, static_cast<int>(request.priority));
    insert.bind(3, static_cast<int64_t>(request.report_count));
    insert.bind(4, static_cast<int64_t>(request.event_time));
    insert.bind(5, text.data(), static_cast<int>(text.size()));
    insert.bind(6, 0);
    insert.bind(7, running);
    insert.exec();
    SQLite::Statement last(*db_, "SELECT last_insert_rowid()");
    if (!last.executeStep()) return false;
    *id = last.getColumn(0).getInt64();
    return true;
  } catch (const SQLite::Exception& e) {
    VLOG_ERROR << "db query error:" << e.what();
    return false;
  }
}

// Fewer than two requests are recorded one by one. A larger batch goes into one transaction.
// RecordRequest catches database errors itself and returns false, so the runtime_error is what
// abandons the transaction; each request is then recorded on its own, and any that fail get id 0.
void RequestStorage::RecordRequests(const std::vector<std::shared_ptr<VintorRequest>>& requests, int running) {
  auto record_each = [&] {
    for (const auto& request : requests) {
      int64_t id = 0;
      request->id = RecordRequest(*request, running, &id) ? id : 0;
    }
  };
  if (requests.size() < 2) return record_each();
  try {
    SQLite::Transaction transaction(*db_);
    for (const auto& request : requests) {
      int64_t id = 0;
      if (!RecordRequest(*request, running, &id)) throw std::runtime_error("a request was not recorded");
      request->id = id;
    }
    transaction.commit();
    return;
  } catch (const std::exception& e) {
    // Rolled back (or never begun): nothing of the batch is stored.
    VLOG_ERROR << "db query error:" << e.what();
  }
  record_each();
}

bool RequestStorage::DeleteRequest(int64_t id) {
  try {
    // exec returns the number of changed rows, so an id that matches no row gives false.
    return db_->exec("DELETE FROM vintor_events WHERE id=" + std::to_string(id)) == 1;
  } catch (const SQLite::Exception& e) {
    VLOG_ERROR << "db query error:" << e.what();
    return false;
  }
}

// Both forms stamp last_upload_failed_time with now. Only clear_running also sets running to 0,
// which makes the row selectable again. The plain update leaves the row marked running.
bool RequestStorage::Update(const VintorRequest& request, bool clear_running, std::string_view function) {
  std::string text;
  if (!ParamText(request, &text, function)) return false;
  try {
    std::string sql = clear_running
                          ? "UPDATE vintor_events SET event_content = ?, report_count = ?, "
                            "last_upload_failed_time = ?, running = ? WHERE id="
                          : "UPDATE vintor_events SET event_content = ?, report_count = ?, "
                            "last_upload_failed_time = ? WHERE id=";
    SQLite::Statement update(*db_, sql + std::to_string(request.id));
    update.bind(1, text.data(), static_cast<int>(text.size()));
    update.bind(2, static_cast<int64_t>(request.report_count));
    update.bind(3, NowSeconds());
    if (clear_running) update.bind(4, 0);
    update.exec();
    return true;
  } catch (const SQLite::Exception& e) {
    VLOG_FOR(kLogError, function) << "db query error:" << e.what();
    return false;
  }
}

bool RequestStorage::UpdateRequest(const VintorRequest& request) {
  return Update(request, false, "RequestStorage::UpdateRequest");
}
bool RequestStorage::UpdateFailedRequest(const VintorRequest& request) {
  return Update(request, true, "RequestStorage::UpdateFailedRequest");
}

std::vector<std::shared_ptr<VintorRequest>> RequestStorage::LoadPendingRequests() {
  struct Row {
    int64_t id;
    std::string event_code;
    int priority;
    int64_t report_count;
    int64_t event_time;
    std::string content;
  };
  std::vector<std::shared_ptr<VintorRequest>> result;
  try {
    SQLite::Transaction transaction(*db_);
    // Rows with fewer than 10 attempts qualify at once; the others qualify only under the retry
    // condition. Higher priority comes first, then the lower id. SELECT * relies on the table's
    // column order: id, event_code, priority, report_count, event_time, event_content.
    std::string sql = std::string("SELECT * FROM ") + "vintor_events" + " WHERE " + "running" + " = " + "0" +
                      " AND " + " ( " + "report_count" + " < " + "10" + " OR " + MakeRetryCondition() + " ) " +
                      " ORDER BY " + "priority" + " DESC " + " , " + "id" + " ASC " + " , " + "report_count" +
                      " DESC " + " LIMIT " + "10";
    std::vector<Row> rows;
    {
      SQLite::Statement query(*db_, sql);
      while (query.executeStep()) {
        Row row;
        row.id = query.getColumn(0).getInt64();
        row.event_code = query.getColumn(1).getString();
        row.priority = query.getColumn(2).getInt();
        row.report_count = query.getColumn(3).getInt64();
        row.event_time = query.getColumn(4).getInt64();
        row.content = query.getColumn(5).getString();
        rows.push_back(std::move(row));
      }
    }
    for (auto& row : rows) {
      // Parsing without exceptions turns bad JSON into a discarded value, which fails is_object. A
      // single non-string value rejects the whole row.
      nlohmann::json j = nlohmann::json::parse(row.content, nullptr, false);
      VintorRequest::ParamMap params;
      bool ok = j.is_object();
      if (ok) {
        for (auto it = j.begin(); it != j.end(); ++it) {
          if (!it.value().is_string()) {
            ok = false;
            break;
          }
          params[it.key()] = it.value().get<std::string>();
        }
      }
      if (!ok || row.event_code.empty()) {
        // It can never be sent: drop it, so it neither blocks the rows behind it nor comes back.
        VLOG_ERROR << "LoadPendingRequests json parse error";
        db_->exec("DELETE FROM vintor_events WHERE id=" + std::to_string(row.id));
        continue;
      }
      auto request = VintorRequest::Make(row.event_code, params);
      request->id = row.id;
      request->priority = static_cast<RequestPriority>(row.priority);
      request->report_count = static_cast<uint32_t>(row.report_count);
      request->event_time = row.event_time;
      // Each marked row is committed together with the query that selected it, so another load on
      // this connection skips it until its running flag is cleared again.
      SQLite::Statement mark(*db_, "UPDATE vintor_events SET running=1 WHERE id=?");
      mark.bind(1, row.id);
      mark.exec();
      result.push_back(std::move(request));
    }
    transaction.commit();
  } catch (const SQLite::Exception& e) {
    VLOG_ERROR << "LoadPendingRequests db error:" << e.what();
    return {};  // rolled back: returning them would send rows that stay loadable
  }
  return result;
}

}  // namespace Vintor
