// Handler tables of the messaging context: message handlers by message id, query handlers by
// query id. Each handler runs on a thread of its own; the tables are locked only to register
// and to look up.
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

// Handler threads running at most at once; a message beyond is dropped with a log line.
inline constexpr int kMaxHandlerThreads = 256;

class IpcMsgHandler {
 public:
  // false (the first handler stays) when the id is taken.
  bool Register(std::int32_t msg_id, MsgHandlerFn handler);
  // Starts the handler of the packet's message id on a detached thread.
  void Dispatch(IpcPacketPtr packet);

 private:
  std::mutex mutex_;
  std::map<std::int32_t, MsgHandlerFn> handlers_;
};

class IpcQueryResponser {
 public:
  bool Register(std::int32_t query_id, QueryHandlerFn handler);
  // A query packet: runs its handler on a detached thread that replies.
  void Dispatch(IpcPacketPtr packet);
  // Writes the handler's answer into the packet's response channel.
  static void Reply(const QueryHandlerFn& handler, const IpcPacketPtr& packet, const nlohmann::json& request);

 private:
  std::mutex mutex_;
  std::map<std::int32_t, QueryHandlerFn> handlers_;
};

// Runs fn on a detached thread, counted against kMaxHandlerThreads; exceptions are caught and
// logged. false when the thread was not started.
bool RunDetached(const char* what, std::function<void()> fn);
// Handler threads running now.
int RunningHandlerThreads();
// Waits up to `timeout` until no handler thread runs (but the calling one); false on time-out.
bool WaitForHandlers(std::chrono::milliseconds timeout);

}  // namespace ipc
