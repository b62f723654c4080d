// Delivery statistics per (sender role, target role, message id), merged at shutdown into the
// totals that earlier runs left in the user's hive.
//
// Every figure saturates at its type's maximum instead of wrapping, and a mean is computed in 128
// bits. A process counts at most kMaxStatKeys keys of each kind, and a save keeps at most that many
// (those with the largest totals): a peer that sends from many roles or ids cannot make the stored
// values, which every later run reads and rewrites, grow without bound.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace ipc {

struct IpcStatKey {
  std::int32_t from = 0;
  std::int32_t to = 0;
  std::int32_t msg_id = 0;
  bool operator==(const IpcStatKey&) const = default;
};

struct IpcStatKeyHash {
  std::size_t operator()(const IpcStatKey& k) const {
    std::uint64_t h = static_cast<std::uint32_t>(k.from);
    h = h * 1000003u ^ static_cast<std::uint32_t>(k.to);
    h = h * 1000003u ^ static_cast<std::uint32_t>(k.msg_id);
    return static_cast<std::size_t>(h);
  }
};

struct IpcSendStat {
  std::uint64_t total = 0;
  std::uint64_t success = 0;
};

struct IpcRecvStat {
  std::uint64_t total = 0;
  std::int64_t avg_cost = 0;
};

void to_json(nlohmann::json& j, const IpcStatKey& k);
void from_json(const nlohmann::json& j, IpcStatKey& k);
void to_json(nlohmann::json& j, const IpcSendStat& s);
void from_json(const nlohmann::json& j, IpcSendStat& s);
void to_json(nlohmann::json& j, const IpcRecvStat& s);
void from_json(const nlohmann::json& j, IpcRecvStat& s);

using IpcSendStats = std::unordered_map<IpcStatKey, IpcSendStat, IpcStatKeyHash>;
using IpcRecvStats = std::unordered_map<IpcStatKey, IpcRecvStat, IpcStatKeyHash>;

// Where the stored totals live: read (nullopt when missing), delete and write one text value.
struct IpcStatStore {
  std::function<std::optional<std::string>(const std::wstring& name)> read;
  std::function<void(const std::wstring& name)> remove;
  std::function<void(const std::wstring& name, const std::string& text)> write;
};

// The values "ipc_send_analysis" and "ipc_recv_analysis" in the user's product key.
IpcStatStore RegistryStatStore();

class IpcQualityMonitor {
 public:
  // The product has about 30 roles, and its processes exchange a few dozen message ids, most of
  // them between two or three pairs of roles: 512 keys leave room for all of them several times
  // over, and keep a stored value near 40 KB (an entry is about 75 bytes).
  static constexpr std::size_t kMaxStatKeys = 512;
  // A stored value longer than this was not written by a bounded save: it is dropped unread.
  static constexpr std::size_t kMaxStoredText = 1 << 20;

  explicit IpcQualityMonitor(IpcStatStore store = RegistryStatStore()) : store_(std::move(store)) {}

  void CountSend(const IpcStatKey& key, bool sent);
  // cost = now - send time in microseconds (0 without a send time).
  void CountRecv(const IpcStatKey& key, std::optional<std::uint64_t> send_time_us, std::uint64_t now_us);

  // Reads the stored totals and deletes the value, whether it was readable or not. A damaged
  // entry (a figure out of range, no total, more successes than sends) is dropped and logged.
  IpcSendStats LoadSendStats();
  IpcRecvStats LoadRecvStats();
  // Adds the stored totals to this process's figures and writes back at most kMaxStatKeys keys;
  // what was left out is counted in one log line.
  void SaveSendStats();
  void SaveRecvStats();

  IpcSendStats send_stats() const;
  IpcRecvStats recv_stats() const;

  // The stored text of a map.
  static std::string DumpSend(const IpcSendStats& stats);
  static std::string DumpRecv(const IpcRecvStats& stats);

 private:
  IpcStatStore store_;
  mutable std::mutex mutex_;
  IpcSendStats send_;
  IpcRecvStats recv_;
  // Packets not counted because their key would have passed kMaxStatKeys.
  std::uint64_t send_unkeyed_ = 0;
  std::uint64_t recv_unkeyed_ = 0;
};

}  // namespace ipc
