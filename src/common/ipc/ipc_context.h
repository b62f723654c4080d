// The per-process messaging context: own role, presence, the receive thread, dispatch, sending.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/common/base/task_runner.h"
#include "src/common/base/thread.h"
#include "src/common/ipc/ipc_handlers.h"
#include "src/common/ipc/ipc_packet.h"
#include "src/common/ipc/ipc_quality_monitor.h"

namespace platform::sync {
class NamedMutex;
}

namespace ipc {

class shm_channel;
class IpcContext;

class IpcReceiver {
 public:
  explicit IpcReceiver(IpcContext& context);
  // Waits until the receive task has ended, then disconnects and closes the channel.
  ~IpcReceiver();
  IpcReceiver(const IpcReceiver&) = delete;
  IpcReceiver& operator=(const IpcReceiver&) = delete;

  // Connects to the channel of `role` and starts the receive task (nothing for an unnamed role).
  void Start(ClientType role, bool global);
  // Whether the task ended within `timeout` (true when there is none).
  bool WaitFinished(std::chrono::milliseconds timeout);
  // Ends the current receive early (the task then sees the stop flag).
  void Wake();
  bool connected() const { return connected_.load(); }

 private:
  void Run();

  IpcContext& context_;
  std::unique_ptr<shm_channel> channel_;
  std::atomic<bool> connected_{false};
  std::string name_;
  bool global_ = true;
  base::Thread thread_{"messaging receiver"};
};

// Why a packet is not for this process; nullopt when it is.
std::optional<std::string> Filtered(const IpcPacket& packet, ClientType own_role, std::uint64_t own_pid);

class IpcContext {
 public:
  // The process-wide context (never destroyed).
  static IpcContext& Instance();

  void Init(ClientType role);
  // Leaves messaging: ends the receive task, gives presence up, shuts the handler runner down
  // (waiting at most kHandlerWait for handlers still running), then saves the statistics when
  // asked.
  void Uninit(bool save_statistics);

  ClientType role() const { return static_cast<ClientType>(role_.load()); }
  bool stopping() const { return stop_.load(std::memory_order_acquire); }
  IpcMsgHandler& msg_handler() { return *msg_handler_; }
  IpcQueryResponser& query_responser() { return *query_responser_; }
  IpcQualityMonitor& monitor() { return *monitor_; }
  // Where message handlers and query answers run.
  static base::TaskRunner& HandlerRunner();
  // Replaces where the statistics are kept (tests).
  void SetStatStoreForTesting(IpcStatStore store);
  // Receive time-out of the receive task.
  static constexpr int kReceiveTimeoutMs = 2000;
  // Longest wait of Uninit for handlers that still run.
  static constexpr std::chrono::milliseconds kHandlerWait{3000};

  // Filters a received packet and hands it to its handler.
  void Dispatch(IpcPacketPtr packet);

 private:
  IpcContext();

  std::atomic<std::int32_t> role_{kUnknown};
  std::atomic<bool> stop_{false};
  std::once_flag init_once_;
  std::mutex state_mutex_;
  std::unique_ptr<platform::sync::NamedMutex> presence_;
  std::unique_ptr<IpcReceiver> receiver_;
  std::unique_ptr<IpcReceiver> stuck_receiver_;  // one that outlived Uninit's wait
  std::shared_ptr<IpcMsgHandler> msg_handler_;
  std::shared_ptr<IpcQueryResponser> query_responser_;
  std::shared_ptr<IpcQualityMonitor> monitor_;
};

// "Global\cobblet_ipc_inited_<name>" (or without "Global\").
std::string GetInitMutexName(ClientType role, bool global);
// Single-instance roles run when their presence mutex exists there; every other role counts as running.
bool IsClientAlive(ClientType role, bool global);
bool IsSingleInstanceRole(ClientType role);
// Writes the packet to its target's channel; false when not written.
bool SendPacket(const IpcPacketPtr& packet, std::optional<bool> global = std::nullopt);

}  // namespace ipc
