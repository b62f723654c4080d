// Queries: a request that expects one answer on a private response channel.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "src/common/base/task_runner.h"
#include "src/common/ipc/ipc_packet.h"

namespace ipc {

enum QueryId : std::int32_t {
  kQueryStoreState = 1,
  kQueryStopDownload = 50001,
  kQuery70001 = 70001,
};

enum QueryCode : std::int32_t {
  kQueryReplied = 0,
  kQueryNotSent = 2,
  kQueryTimedOut = 3,
  kQueryStopping = 4,
};

struct IpcQueryResult {
  std::int32_t code = kQueryTimedOut;
  nlohmann::json answer;  // null unless code is 0
};

// "<executable file name>-<GUID>".
std::string MakeResponseChannelName();

class IpcQuerier {
 public:
  // Blocks for at most about the time-out plus one receive period (1000 ms).
  static IpcQueryResult QuerySync(ClientType to, std::int32_t query_id, const nlohmann::json& data,
                                  std::int64_t timeout_ms, std::optional<bool> global = std::nullopt);

  // QuerySync as a job of QueryRunner; the answer converted to R when the code is 0, nullopt
  // otherwise (and at once when the runner refuses the job). The future never blocks when it
  // is dropped: the query then ends on its own, by its time-out or the messaging stop.
  template <typename R, typename T>
  static std::future<std::optional<R>> Query(ClientType to, QueryId id, T data, std::uint64_t timeout_ms,
                                             std::optional<bool> global = std::nullopt) {
    auto promise = std::make_shared<std::promise<std::optional<R>>>();
    std::future<std::optional<R>> future = promise->get_future();
    const bool posted = QueryRunner().Post([promise, to, id, data = std::move(data), timeout_ms, global] {
      std::optional<R> answer;
      try {
        nlohmann::json request = data;
        IpcQueryResult result = QuerySync(to, id, request, static_cast<std::int64_t>(timeout_ms), global);
        if (result.code == kQueryReplied) answer = result.answer.template get<R>();
      } catch (...) {
        answer.reset();
      }
      promise->set_value(std::move(answer));
    });
    if (!posted) promise->set_value(std::nullopt);
    return future;
  }

  // The runner of Query's jobs; leaving messaging shuts it down with a deadline.
  static base::TaskRunner& QueryRunner();

  // Receive period of the response channel.
  static constexpr int kReceiveTimeoutMs = 1000;
};

}  // namespace ipc
