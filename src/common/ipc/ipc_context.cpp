/*
 * Runs per-process messaging over shared-memory channels. Init takes a role once, starts a
 * receiver thread on that role's channel and holds a named presence mutex. The receiver parses
 * each message into a packet, counts it and passes it to IpcContext::Dispatch. Dispatch filters it
 * and routes it to the query responder or to the message table, whose handlers run on a shared
 * task runner. SendPacket opens the target's channel per call; Uninit stops the receiver, drops
 * presence, shuts the runners down and may save statistics.
 */
#include "src/common/ipc/ipc_context.h"

#include <cstdlib>
#include <exception>
#include <new>
#include <thread>

#include "platform/process/process.h"
#include "platform/sync/named_mutex.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/json_reader.h"
#include "src/common/ipc/ipc_query.h"
#include "src/common/ipc/shm_channel.h"

namespace ipc {
// `what` is captured as a pointer, so it must outlive the queued task; string literals do. The
// result is the runner's Post result.
bool RunHandler(const char* what, std::function<void()> fn) {
  return IpcContext::HandlerRunner().Post(
      [what, fn = std::move(fn)] { jobs::RunLogged(what, "handler", &base::LogJobLine, fn); });
}

// emplace keeps an existing entry, so registering an id twice returns false and the first handler
// stays.
bool IpcMsgHandler::Register(std::int32_t msg_id, MsgHandlerFn handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  return handlers_.emplace(msg_id, std::move(handler)).second;
}

void IpcMsgHandler::ClearForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_.clear();
}

// The handler is copied out and queued under the lock, but it runs later on the runner, so a slow
// handler does not hold up lookups. A packet with no handler for its id is dropped without a log
// line.
void IpcMsgHandler::Dispatch(IpcPacketPtr packet) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = handlers_.find(packet->msg_id);
  if (it == handlers_.end()) return;
  MsgHandlerFn handler = it->second;
  RunHandler("message", [handler = std::move(handler), packet = std::move(packet)] { handler(packet); });
}

// The checks run in order. First the role must match. Then to_process_id must be present and be 0
// (any process of the role) or this pid; an absent to_process_id is rejected. Last, unless
// handle_self_ipc is true, a packet from this pid is skipped, and an absent from_process_id counts
// as 0.
std::optional<std::string> Filtered(const IpcPacket& p, ClientType own_role, std::uint64_t own_pid) {
  if (p.to != own_role) return "Target client not matched.";
  if (!p.to_process_id || (*p.to_process_id != 0 && *p.to_process_id != own_pid)) return "Target pid not matched.";
  if (!(p.handle_self_ipc && *p.handle_self_ipc) && p.from_process_id.value_or(0) == own_pid) {
    return "Skip self ipc message.";
  }
  return std::nullopt;
}

IpcReceiver::IpcReceiver(IpcContext& context) : context_(context) {}

IpcReceiver::~IpcReceiver() {
  // Waits without bound. The channel goes only after the thread has ended, since Run uses it.
  thread_.Join(std::chrono::milliseconds::max());
  channel_.reset();
}

void IpcReceiver::Start(ClientType role, bool global) {
  name_ = GetClientName(role);
  // For an unnamed role, no channel or thread is made. channel_ stays null, which Wake checks for.
  if (name_ == "UNKNOWN") return;
  global_ = global;
  channel_ = std::make_unique<shm_channel>(name_, global);
  connected_ = channel_->connect(true);
  thread_.Start([this] { Run(); });
}

bool IpcReceiver::WaitFinished(std::chrono::milliseconds timeout) { return thread_.Join(timeout); }

void IpcReceiver::Wake() {
  if (channel_) channel_->wake();
}

// While unconnected, it sleeps up to one second in 100 ms slices that watch the stop flag, then
// reconnects. Only the first failure is logged. A failed receive pauses 10 ms. The stop is checked
// again after each receive, so a Wake ends the loop at once.
void IpcReceiver::Run() {
  int failed_connects = 0;
  while (!context_.stopping()) {
    if (!connected_) {
      // Wait a little and try again instead of turning without a pause.
      for (int i = 0; i < 10 && !context_.stopping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (context_.stopping()) break;
      connected_ = channel_->connect(true);
      if (!connected_ && ++failed_connects == 1) APP_LOG("cannot receive on channel {}, retrying", name_);
      continue;
    }
    recv_buffer buffer;
    try {
      buffer = channel_->recv(IpcContext::kReceiveTimeoutMs);
    } catch (const std::exception& e) {
      // Whatever a peer made this receive run into (memory included), later messages count.
      APP_LOG("receive on channel {} failed: {}; going on", name_, e.what());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (context_.stopping()) break;
    if (buffer.empty()) continue;
    try {
      auto packet = std::make_shared<IpcPacket>();
      PacketFromJson(base::ParseJson(WireText(buffer.data(), buffer.size())), *packet);
      context_.monitor().CountRecv({packet->from, packet->to, packet->msg_id}, packet->send_time_us,
                                   NowMicroseconds());
      context_.Dispatch(std::move(packet));
    } catch (const std::bad_alloc&) {
      APP_LOG("no memory for a message of {} bytes on channel {}; dropped", buffer.size(), name_);
    } catch (const std::exception&) {
      // Not a packet of ours: dropped.
    }
  }
}

IpcContext::IpcContext()
    : msg_handler_(std::make_shared<IpcMsgHandler>()),
      query_responser_(std::make_shared<IpcQueryResponser>()),
      monitor_(std::make_shared<IpcQualityMonitor>()) {}

IpcContext& IpcContext::Instance() {
  // Allocated and never deleted, so the context outlives static destruction at exit.
  static auto* context = new IpcContext;
  return *context;
}

base::TaskRunner& IpcContext::HandlerRunner() {
  static auto* runner = new base::TaskRunner("messaging handlers", kMaxHandlerThreads, kMaxQueuedHandlers);
  return *runner;
}

void IpcContext::SetStatStoreForTesting(IpcStatStore store) {
  monitor_ = std::make_shared<IpcQualityMonitor>(std::move(store));
}

void IpcContext::Init(ClientType role) {
  // call_once means only the first Init takes effect. Later calls, with any role, do nothing, even
  // after Uninit has left stop_ set.
  std::call_once(init_once_, [&] {
    std::lock_guard<std::mutex> lock(state_mutex_);
    role_ = role;
    stop_ = false;
    receiver_ = std::make_unique<IpcReceiver>(*this);
    receiver_->Start(role, ProcessElevated());
    // Kept whether or not it existed: an instance that is still exiting may hold it too, and
    // the role must stay present after that one's handle is gone.
    auto created = platform::sync::NamedMutex::Create(GetInitMutexName(role, ProcessElevated()));
    presence_ = std::move(created.mutex);
    APP_LOG("messaging started as {} ({})", static_cast<int>(role), GetClientName(role));
  });
}

// Sets the stop flag first, so the receive loop and SendPacket see it. Then it wakes the receiver
// and gives it four seconds. If it is still running, the assistant role ends the process with
// _Exit(0), which skips destructors. Any other role parks it in stuck_receiver_, so that its
// joining destructor never runs. Presence is dropped only after the receiver is done. Then the
// runners shut down, the statistics are saved when asked, and process objects are released.
void IpcContext::Uninit(bool save_statistics) {
  stop_.store(true, std::memory_order_release);
  std::unique_ptr<IpcReceiver> receiver;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    receiver = std::move(receiver_);
  }
  if (receiver) {
    receiver->Wake();
    if (!receiver->WaitFinished(std::chrono::seconds(4))) {
      if (role() == kPralAssistant) std::_Exit(0);
      // Its thread still uses it: kept, as the context is, for as long as the process runs.
      APP_LOG("messaging receiver still runs; left behind");
      std::lock_guard<std::mutex> lock(state_mutex_);
      stuck_receiver_ = std::move(receiver);
    }
    receiver.reset();
  }
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    presence_.reset();
  }
  // Handlers may still run; nothing they use may go before they end (bounded wait).
  HandlerRunner().Shutdown(kHandlerWait);
  // Queries see the stop within one receive period.
  IpcQuerier::QueryRunner().Shutdown(kHandlerWait);
  if (save_statistics && monitor_) {
    monitor_->SaveSendStats();
    monitor_->SaveRecvStats();
  }
  release_process_objects();
}

void IpcContext::Dispatch(IpcPacketPtr packet) {
  if (Filtered(*packet, role(), platform::process::CurrentProcessId())) return;
  // A packet with a non-empty response channel is a query; every other packet is a message.
  if (packet->response_channel && !packet->response_channel->empty()) {
    query_responser_->Dispatch(std::move(packet));
    return;
  }
  msg_handler_->Dispatch(std::move(packet));
}

// Example: PralService with global gives "Global\cobblet_ipc_inited_PralService".
std::string GetInitMutexName(ClientType role, bool global) {
  return std::string(global ? "Global\\" : "") + "cobblet_ipc_inited_" + GetClientName(role);
}

bool IsSingleInstanceRole(ClientType role) {
  switch (role) {
    case kPralAppstore:
    case kPralEmulator:
    case kPralService:
    case kPralAssistant:
    case kUnnamed10015:
    case kUnnamed10018:
      return true;
    default:
      return false;
  }
}

bool IsClientAlive(ClientType role, bool global) {
  if (!IsSingleInstanceRole(role)) return true;
  // A failed check (nullopt) counts as not alive.
  return platform::sync::NamedMutex::IsHeld(GetInitMutexName(role, global)).value_or(false);
}

bool SendPacket(const IpcPacketPtr& packet, std::optional<bool> global) {
  if (!packet) return false;
  IpcContext& context = IpcContext::Instance();
  const std::string name = GetClientName(packet->to);
  if (name == "UNKNOWN") return false;
  if (context.stopping()) return false;
  // An explicit namespace wins. Otherwise the global one is used when the target's presence exists
  // there, else the local one. A single-instance target that is absent returns false and is not
  // counted.
  const bool ns = global.has_value() ? *global : IsClientAlive(packet->to, true);
  if (!IsClientAlive(packet->to, ns)) return false;
  bool sent = false;
  {
    // The channel lives only for this block and closes before the send is counted. send_time_us is
    // restamped just before serialising.
    shm_channel channel(name, ns);
    channel.connect(false);
    packet->send_time_us = NowMicroseconds();
    const std::string wire = PacketToWire(*packet);
    sent = channel.send(0, wire.data(), wire.size());
  }
  context.monitor().CountSend({packet->from, packet->to, packet->msg_id}, sent);
  return sent;
}

IpcPacketPtr MakePacket(ClientType to, std::int32_t msg_id, nlohmann::json data, bool handle_self_ipc) {
  // The sender role is the context's current role, which is kUnknown before Init.
  return std::make_shared<IpcPacket>(IpcContext::Instance().role(), to, msg_id, std::move(data), handle_self_ipc);
}

}  // namespace ipc
