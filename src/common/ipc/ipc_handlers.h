// Handler tables of the messaging context: message handlers by message id, query handlers by
// query id. Handlers run on the context's handler runner (a bounded pool, so they run
// concurrently with each other and with the receive thread); the tables are locked only to
// register and to look up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "src/common/ipc/ipc_packet.h"

namespace ipc {

using MsgHandlerFn = std::function<bool(IpcPacketPtr)>;
using QueryHandlerFn = std::function<nlohmann::json(const nlohmann::json&)>;

// Handlers running at most at once, and waiting at most for a thread; a message beyond is
// dropped with a log line.
inline constexpr int kMaxHandlerThreads = 64;
inline constexpr int kMaxQueuedHandlers = 256;

class IpcMsgHandler {
 public:
  // false (the first handler stays) when the id is taken.
  bool Register(std::int32_t msg_id, MsgHandlerFn handler);
  // Hands the packet to the handler of its message id on the handler runner.
  void Dispatch(IpcPacketPtr packet);
  // Tests: forgets every handler (the next window of the process registers its own).
  void ClearForTesting();

 private:
  std::mutex mutex_;
  std::map<std::int32_t, MsgHandlerFn> handlers_;
};

class IpcQueryResponser {
 public:
  bool Register(std::int32_t query_id, QueryHandlerFn handler);
  // Tests: forgets every handler.
  void ClearForTesting();
  // A query packet: its handler runs on the handler runner and replies.
  void Dispatch(IpcPacketPtr packet);
  // Writes the handler's answer into the packet's response channel.
  static void Reply(const QueryHandlerFn& handler, const IpcPacketPtr& packet, const nlohmann::json& request);

 private:
  std::mutex mutex_;
  std::map<std::int32_t, QueryHandlerFn> handlers_;
};

// Runs fn on the messaging context's handler runner; exceptions are caught and logged. false
// when it was not queued (messaging left, or too many handlers waiting).
bool RunHandler(const char* what, std::function<void()> fn);

}  // namespace ipc
