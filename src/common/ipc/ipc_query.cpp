/*
 * Implements queries. The asker opens a receiving channel named after its executable and a new
 * GUID, then sends a kQueryMsgId packet that carries the query id, the data and that channel name.
 * It then waits for a single answer that parses. On the answering side, Dispatch finds the handler
 * registered for the query id and passes the work to RunHandler. Reply then connects to the
 * asker's channel as a sender and writes the handler's result as wire text.
 */
#include "src/common/ipc/ipc_query.h"

#include <algorithm>
#include <cstdint>

#include "src/common/base/app_logger.h"
#include "src/common/base/exe_path.h"
#include "src/common/base/json_reader.h"
#include "src/common/base/string_conv.h"
#include "src/common/ipc/ipc_context.h"
#include "src/common/ipc/shm_channel.h"

namespace ipc {
namespace {

using nlohmann::json;

// The same reading as a packet's message id.
std::int32_t QueryIdOf(const json& request) {
  // A missing or non-numeric query_id throws base::JsonError, which Dispatch treats as a packet
  // that is not a query.
  return base::JsonNumber<std::int32_t>(base::JsonRequired(request, "query_id"), "query_id");
}

}  // namespace

std::string MakeResponseChannelName() {
  // The GUID makes the channel of each call distinct, so answers to queries in flight at the same
  // time never mix.
  return base::WideToUtf8(base::GetExeFileName()) + "-" + NewGuidText();
}

base::TaskRunner& IpcQuerier::QueryRunner() {
  // The runner is allocated on first use and never destroyed.
  static auto* runner = new base::TaskRunner("messaging queries", 4, 16);
  return *runner;
}

IpcQueryResult IpcQuerier::QuerySync(ClientType to, std::int32_t query_id, const json& data, std::int64_t timeout_ms,
                                     std::optional<bool> global) {
  IpcContext& context = IpcContext::Instance();
  auto packet = std::make_shared<IpcPacket>(context.role(), to, kQueryMsgId,
                                            json{{"query_id", query_id}, {"data", data}}, false);
  packet->response_channel = MakeResponseChannelName();
  // The responder uses this flag as the namespace of the response channel, so both sides open it
  // in the same one.
  packet->uac = ProcessElevated();
  IpcQueryResult result;
  if (context.stopping()) {
    result.code = kQueryStopping;
    return result;
  }
  // The receiving slot is taken before the request goes out: a responder that answers at once
  // would otherwise find no receiver, and its send would fail.
  shm_channel channel(*packet->response_channel, *packet->uac);
  channel.connect(true);
  if (!SendPacket(packet, global)) {
    result.code = kQueryNotSent;
    return result;
  }
  // The end is fixed before the first receive: answers that do not parse, or anybody waking
  // the channel, never extend it. Receives of at most one period each see a stop in time.
  const std::int64_t end = steady_ms() + std::max<std::int64_t>(timeout_ms, 0);
  for (;;) {
    const std::int64_t left = end - steady_ms();
    if (left <= 0) {
      result.code = kQueryTimedOut;
      result.answer = nullptr;
      return result;
    }
    recv_buffer buffer = channel.recv(static_cast<int>(std::min<std::int64_t>(left, kReceiveTimeoutMs)));
    if (context.stopping()) {
      result.code = kQueryStopping;
      return result;
    }
    if (!buffer.empty()) {
      try {
        result.answer = base::ParseJson(WireText(buffer.data(), buffer.size()));
        result.code = kQueryReplied;
        return result;
      } catch (const base::JsonError&) {
        // Not an answer: keep waiting, but never past the end.
      }
    }
  }
}

void IpcQueryResponser::ClearForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_.clear();
}

bool IpcQueryResponser::Register(std::int32_t query_id, QueryHandlerFn handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // emplace keeps the first handler, so a second Register for the same id returns false and leaves
  // the first in place.
  return handlers_.emplace(query_id, std::move(handler)).second;
}

void IpcQueryResponser::Dispatch(IpcPacketPtr packet) {
  std::int32_t query_id = 0;
  json request;
  // A packet without a usable query_id or data is dropped with no answer, and the asker waits out
  // its time-out.
  try {
    query_id = QueryIdOf(packet->data);
    request = base::JsonRequired(packet->data, "data");
  } catch (const base::JsonError&) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = handlers_.find(query_id);
  if (it == handlers_.end()) return;
  // The handler is copied under the lock, so a later Register or ClearForTesting does not change
  // the one that runs.
  QueryHandlerFn handler = it->second;
  RunHandler("query", [handler = std::move(handler), packet = std::move(packet), request = std::move(request)] {
    Reply(handler, packet, request);
  });
}

void IpcQueryResponser::Reply(const QueryHandlerFn& handler, const IpcPacketPtr& packet, const json& request) {
  // An absent uac counts as true.
  const bool global = packet->uac.value_or(true);
  // Without a response channel the name is empty, so the channel gets no ring and the send below
  // fails with a log line.
  shm_channel channel(packet->response_channel.value_or(""), global);
  channel.connect(false);
  if (IpcContext::Instance().stopping()) return;
  json answer = handler(request);
  const std::string wire = JsonToWire(answer);
  // With a time-out of 0, a full ring is not waited on: push_wait forces the element in at once.
  channel.send(0, wire.data(), wire.size());
}

}  // namespace ipc
