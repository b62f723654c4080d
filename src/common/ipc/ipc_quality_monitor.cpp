/*
 * Counts sends and receives per key under one mutex, and at save time merges those counts with the
 * totals earlier runs stored. CountSend and CountRecv go through Entry, which refuses a new key
 * once a map holds kMaxStatKeys; the packet is then counted only as unkeyed. SaveSendStats and
 * SaveRecvStats first call Load, which reads and then deletes the stored value. Under the lock
 * they add the stored figures, trim the map with KeepBound and reset the unkeyed count. They write
 * the text back after releasing the lock. A receive cost is kept as a running integer mean.
 */
#include "src/common/ipc/ipc_quality_monitor.h"

#include <algorithm>
#include <limits>
#include <tuple>
#include <vector>

#include "src/common/base/app_logger.h"
#include "src/common/base/log_text.h"
#include "src/common/base/json_reader.h"

namespace ipc {
namespace {

using nlohmann::json;
using u128 = unsigned __int128;

const wchar_t kSendValue[] = L"ipc_send_analysis";
const wchar_t kRecvValue[] = L"ipc_recv_analysis";
const char kSendName[] = "ipc_send_analysis";
const char kRecvName[] = "ipc_recv_analysis";

// Counts may use the whole unsigned range, but a cost is capped at the signed maximum so that a
// mean always fits the int64 avg_cost field.
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMaxCost = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// [[{key},{figures}], ...]: the array, an entry, its objects and their members.
constexpr int kStoredDepth = 4;

// With a = kMaxCount - 1 and b = 5, b is above the headroom of 1, so the result is kMaxCount
// instead of wrapping to 3.
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) { return b > kMaxCount - a ? kMaxCount : a + b; }
std::uint64_t Saturate(u128 v) { return v > kMaxCount ? kMaxCount : static_cast<std::uint64_t>(v); }

// Both means are at most kMaxCost, so their weighted mean is too.
std::int64_t WeightedMean(std::uint64_t n1, std::int64_t mean1, std::uint64_t n2, std::int64_t mean2) {
  // The counts are summed in 128 bits because n1 + n2 can pass 2^64; each product is below 2^127,
  // so the sum of the two fits as well.
  const u128 n = static_cast<u128>(n1) + n2;
  if (n == 0) return 0;
  // Example: 3 packets at mean 10 and 1 packet at 30 give 60 / 4 = 15; the division truncates, so
  // 2 at 1 and 1 at 2 give 4 / 3 = 1.
  const u128 sum = static_cast<u128>(n1) * static_cast<std::uint64_t>(mean1) +
                   static_cast<u128>(n2) * static_cast<std::uint64_t>(mean2);
  return static_cast<std::int64_t>(sum / n);
}

// The stored figures are whole and consistent; throws base::JsonError otherwise.
void CheckStored(const IpcSendStat& s) {
  if (s.success > s.total) throw base::JsonError("success above total");
}
void CheckStored(const IpcRecvStat& s) {
  // Refusing a negative stored mean keeps every mean handed to WeightedMean non-negative, which
  // its unsigned casts rely on.
  if (s.total == 0) throw base::JsonError("total is 0");  // no packets, no mean
  if (s.avg_cost < 0) throw base::JsonError("avg_cost below 0");
}

template <typename Stat>
std::unordered_map<IpcStatKey, Stat, IpcStatKeyHash> Load(const IpcStatStore& store, const wchar_t* name,
                                                          const char* log_name) {
  std::unordered_map<IpcStatKey, Stat, IpcStatKeyHash> out;
  // A store without a read function loads as if nothing were stored.
  const std::optional<std::string> text = store.read ? store.read(name) : std::nullopt;
  if (text && text->size() > IpcQualityMonitor::kMaxStoredText) {
    APP_LOG("{}: stored value of {} bytes is over {} bytes, dropped", log_name, text->size(),
            IpcQualityMonitor::kMaxStoredText);
  } else if (text) {
    std::size_t damaged = 0;
    std::string first_damage;
    try {
      // The depth passed is kStoredDepth, the nesting of the stored shape; a failure at this level
      // drops the whole value.
      const json j = base::ParseJson(*text, kStoredDepth);
      for (const json& e : base::JsonArray(j, "statistics")) {
        // Each entry has its own try, so a damaged pair is counted and skipped while the other
        // entries still load.
        try {
          if (!e.is_array() || e.size() != 2) throw base::JsonError("entry is not a pair");
          Stat stat{};
          from_json(e[1], stat);
          CheckStored(stat);
          IpcStatKey key{};
          from_json(e[0], key);
          out.emplace(key, stat);  // the first occurrence of a key wins
        } catch (const std::exception& error) {
          // Only the first error text is kept, to keep the log line short; the count covers the
          // rest.
          if (damaged++ == 0) first_damage = error.what();
        }
      }
    } catch (const std::exception& error) {
      APP_LOG("{}: stored value is not statistics ({}), dropped", log_name, base::LogText(error.what()));
    }
    if (damaged > 0) {
      APP_LOG("{}: {} damaged stored entries dropped, the first: {}", log_name, damaged,
            base::LogText(first_damage));
    }
  }
  // The value is removed on every path, including an oversized or unparsable one, so a bad value
  // is not read again by later runs.
  if (store.remove) store.remove(name);
  return out;
}

// Keeps the kMaxStatKeys keys with the largest totals (ties by key, so a save is repeatable) and
// logs what was left out, with the packets that were never counted under a key.
template <typename Stat>
void KeepBound(std::unordered_map<IpcStatKey, Stat, IpcStatKeyHash>& stats, std::uint64_t unkeyed,
               const char* log_name) {
  std::size_t left_keys = 0;
  std::uint64_t left_packets = 0;
  if (stats.size() > IpcQualityMonitor::kMaxStatKeys) {
    using Entry = std::pair<IpcStatKey, Stat>;
    std::vector<Entry> entries(stats.begin(), stats.end());
    // nth_element places the kMaxStatKeys entries that sort first before kept_end, in no set order
    // among themselves. Example: with 514 keys, the two smallest totals end up past kept_end and
    // are counted as left out.
    const auto kept_end = entries.begin() + static_cast<std::ptrdiff_t>(IpcQualityMonitor::kMaxStatKeys);
    std::nth_element(entries.begin(), kept_end, entries.end(), [](const Entry& a, const Entry& b) {
      // Larger totals sort first; equal totals fall back to ascending (from, to, msg_id), and
      // since keys are unique the kept set depends only on the contents.
      if (a.second.total != b.second.total) return a.second.total > b.second.total;
      return std::tie(a.first.from, a.first.to, a.first.msg_id) < std::tie(b.first.from, b.first.to, b.first.msg_id);
    });
    for (auto it = kept_end; it != entries.end(); ++it) {
      ++left_keys;
      left_packets = SaturatingAdd(left_packets, it->second.total);
    }
    entries.erase(kept_end, entries.end());
    stats = std::unordered_map<IpcStatKey, Stat, IpcStatKeyHash>(entries.begin(), entries.end());
  }
  // The line is also written when nothing was trimmed but some packets went unkeyed since the last
  // save.
  if (left_keys > 0 || unkeyed > 0) {
    APP_LOG("{}: {} keys ({} packets) beyond the bound of {} keys left out; {} packets under keys past the bound "
            "not counted",
            log_name, left_keys, left_packets, IpcQualityMonitor::kMaxStatKeys, unkeyed);
  }
}

template <typename Map>
std::string Dump(const Map& stats) {
  // Each entry becomes a [key, figures] pair, the shape Load reads back, in the map's iteration
  // order.
  json j = json::array();
  for (const auto& [key, stat] : stats) j.push_back(json::array({json(key), json(stat)}));
  return j.dump();
}

// The entry of `key`, or null when the map is full and does not hold it yet.
template <typename Map>
typename Map::mapped_type* Entry(Map& stats, const IpcStatKey& key) {
  auto it = stats.find(key);
  if (it != stats.end()) return &it->second;
  // With 512 keys held, a known key is still found and updated, while a 513th key gets null and
  // its caller counts the packet as unkeyed.
  if (stats.size() >= IpcQualityMonitor::kMaxStatKeys) return nullptr;
  // operator[] inserts a zeroed entry for the new key.
  return &stats[key];
}

}  // namespace

void to_json(json& j, const IpcStatKey& k) { j = json{{"from", k.from}, {"to", k.to}, {"msg_id", k.msg_id}}; }
void from_json(const json& j, IpcStatKey& k) {
  // Each field is required and must fit in 32 bits; a failure throws, and Load counts it as one
  // damaged entry.
  k.from = base::JsonInteger<std::int32_t>(base::JsonRequired(j, "from"), "from");
  k.to = base::JsonInteger<std::int32_t>(base::JsonRequired(j, "to"), "to");
  k.msg_id = base::JsonInteger<std::int32_t>(base::JsonRequired(j, "msg_id"), "msg_id");
}
void to_json(json& j, const IpcSendStat& s) { j = json{{"total", s.total}, {"success", s.success}}; }
void from_json(const json& j, IpcSendStat& s) {
  s.total = base::JsonInteger<std::uint64_t>(base::JsonRequired(j, "total"), "total");
  s.success = base::JsonInteger<std::uint64_t>(base::JsonRequired(j, "success"), "success");
}
void to_json(json& j, const IpcRecvStat& s) { j = json{{"total", s.total}, {"avg_cost", s.avg_cost}}; }
void from_json(const json& j, IpcRecvStat& s) {
  s.total = base::JsonInteger<std::uint64_t>(base::JsonRequired(j, "total"), "total");
  s.avg_cost = base::JsonInteger<std::int64_t>(base::JsonRequired(j, "avg_cost"), "avg_cost");
}

void IpcQualityMonitor::CountSend(const IpcStatKey& key, bool sent) {
  std::lock_guard<std::mutex> lock(mutex_);
  IpcSendStat* s = Entry(send_, key);
  if (!s) {
    send_unkeyed_ = SaturatingAdd(send_unkeyed_, 1);
    return;
  }
  // Total is counted whether or not the send worked and success only when it did, so saturation at
  // the maximum never puts success above total.
  s->total = SaturatingAdd(s->total, 1);
  if (sent) s->success = SaturatingAdd(s->success, 1);
}

void IpcQualityMonitor::CountRecv(const IpcStatKey& key, std::optional<std::uint64_t> send_time_us,
                                  std::uint64_t now_us) {
  // A send time after now (another clock, or forged) counts as no time.
  const std::uint64_t cost =
      send_time_us && *send_time_us <= now_us ? std::min(now_us - *send_time_us, kMaxCost) : 0;
  std::lock_guard<std::mutex> lock(mutex_);
  IpcRecvStat* s = Entry(recv_, key);
  if (!s) {
    recv_unkeyed_ = SaturatingAdd(recv_unkeyed_, 1);
    return;
  }
  // The mean is updated before total grows because the old mean is weighted by the old total:
  // total 3, mean 10 and a cost of 30 give 60 / 4 = 15.
  s->avg_cost = WeightedMean(s->total, s->avg_cost, 1, static_cast<std::int64_t>(cost));
  s->total = SaturatingAdd(s->total, 1);
}

IpcSendStats IpcQualityMonitor::LoadSendStats() { return Load<IpcSendStat>(store_, kSendValue, kSendName); }
IpcRecvStats IpcQualityMonitor::LoadRecvStats() { return Load<IpcRecvStat>(store_, kRecvValue, kRecvName); }

void IpcQualityMonitor::SaveSendStats() {
  // Loading runs before the lock is taken, and it has already deleted the stored value, so without
  // a write function the stored totals remain only in send_.
  IpcSendStats stored = LoadSendStats();
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, stat] : stored) {
      // operator[] adds stored keys even past kMaxStatKeys; KeepBound trims the map afterwards.
      IpcSendStat& s = send_[key];
      s.total = SaturatingAdd(s.total, stat.total);
      s.success = SaturatingAdd(s.success, stat.success);
    }
    KeepBound(send_, send_unkeyed_, kSendName);
    // Unkeyed packets are reported once, in KeepBound's log line, and then forgotten.
    send_unkeyed_ = 0;
    text = Dump(send_);
  }
  // The write happens outside the lock, so store access does not hold up CountSend or CountRecv.
  if (store_.write) store_.write(kSendValue, text);
}

void IpcQualityMonitor::SaveRecvStats() {
  IpcRecvStats stored = LoadRecvStats();
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, stat] : stored) {
      IpcRecvStat& s = recv_[key];
      // As in CountRecv, the mean is merged before the total is changed.
      s.avg_cost = WeightedMean(s.total, s.avg_cost, stat.total, stat.avg_cost);
      s.total = Saturate(static_cast<u128>(s.total) + stat.total);
    }
    KeepBound(recv_, recv_unkeyed_, kRecvName);
    recv_unkeyed_ = 0;
    text = Dump(recv_);
  }
  if (store_.write) store_.write(kRecvValue, text);
}

IpcSendStats IpcQualityMonitor::send_stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The caller gets a copy taken under the lock, a snapshot that later counting does not touch.
  return send_;
}

IpcRecvStats IpcQualityMonitor::recv_stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return recv_;
}

std::string IpcQualityMonitor::DumpSend(const IpcSendStats& stats) { return Dump(stats); }
std::string IpcQualityMonitor::DumpRecv(const IpcRecvStats& stats) { return Dump(stats); }

}  // namespace ipc
