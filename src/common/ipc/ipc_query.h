// Queries: a request that expects one answer on a private response channel.
#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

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

  // QuerySync on a task of its own; the answer converted to R when the code is 0.
  template <typename R, typename T>
  static std::future<std::optional<R>> Query(ClientType to, QueryId id, T data, std::uint64_t timeout_ms,
                                             std::optional<bool> global = std::nullopt) {
    return std::async(std::launch::async, [to, id, data = std::move(data), timeout_ms, global]() -> std::optional<R> {
      try {
        nlohmann::json request = data;
        IpcQueryResult result = QuerySync(to, id, request, static_cast<std::int64_t>(timeout_ms), global);
        if (result.code == kQueryReplied) return result.answer.template get<R>();
      } catch (...) {
      }
      return std::nullopt;
    });
  }

  // Receive period of the response channel.
  static constexpr int kReceiveTimeoutMs = 1000;
};

}  // namespace ipc
