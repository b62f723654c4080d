// The request database of one application key: every request is recorded, deleted when
// delivered, counted when an attempt fails, and reloaded when due.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "analytics_sdk/report/vintor_client.h"

namespace SQLite {
class Database;
}
namespace platform::sync {
class NamedMutex;
}

namespace Vintor {

class VintorRequest;

class RequestStorage {
 public:
  RequestStorage();
  ~RequestStorage();

  // Opens the database, creates the table and resets stale running marks unless another
  // process of this key runs. False: the caller works without storage.
  bool Init(const std::string& data_dir, const VintorConfig& config);

  bool RecordRequest(const VintorRequest& request, int running, int64_t* id);
  // Records each request as RecordRequest does, in one transaction (one sync for all), and sets
  // its id (0 when it could not be recorded). When any of them fails, each is recorded alone.
  void RecordRequests(const std::vector<std::shared_ptr<VintorRequest>>& requests, int running);
  bool DeleteRequest(int64_t id);
  bool UpdateRequest(const VintorRequest& request);
  bool UpdateFailedRequest(const VintorRequest& request);
  // At most 10 due requests, their rows marked running. A row that cannot be turned into a
  // request is deleted with a logged error; a failed load returns nothing.
  std::vector<std::shared_ptr<VintorRequest>> LoadPendingRequests();

  // Native path of the database file of `data_dir` (a Windows path, or empty for the default
  // folder) and `config`'s key.
  static std::string MakeDbPath(const std::string& data_dir, const VintorConfig& config);
  static std::string DefaultDataFolder(const std::string& data_dir);
  static std::string MakeRetryCondition();

 private:
  bool CreateTableIfNotExist();
  bool UpdateRequestState(const std::string& app_key);
  bool Update(const VintorRequest& request, bool clear_running, std::string_view function);

  std::shared_ptr<SQLite::Database> db_;
  std::unique_ptr<platform::sync::NamedMutex> presence_;
};

}  // namespace Vintor
