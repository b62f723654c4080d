#include "src/common/ipc/ipc_quality_monitor.h"

#include "src/common/base/json_reader.h"

namespace ipc {
namespace {

using nlohmann::json;

const wchar_t kSendValue[] = L"ipc_send_analysis";
const wchar_t kRecvValue[] = L"ipc_recv_analysis";

template <typename Stat>
std::unordered_map<IpcStatKey, Stat, IpcStatKeyHash> Load(const IpcStatStore& store, const wchar_t* name) {
  std::unordered_map<IpcStatKey, Stat, IpcStatKeyHash> out;
  std::optional<std::string> text = store.read ? store.read(name) : std::nullopt;
  try {
    json j = base::ParseJson(text.value_or("DEFAULT_VALUE"));
    if (!j.is_array()) throw json::type_error::create(302, "statistics are not an array", &j);
    for (const json& e : j) {
      if (!e.is_array()) throw json::type_error::create(302, "statistics entry is not an array", &e);
      Stat stat = e.at(1).get<Stat>();
      IpcStatKey key = e.at(0).get<IpcStatKey>();
      out.emplace(key, stat);  // the first occurrence of a key wins
    }
  } catch (const json::exception&) {
    out.clear();
  } catch (const base::JsonError&) {
    out.clear();
  }
  if (store.remove) store.remove(name);
  return out;
}

template <typename Map>
std::string Dump(const Map& stats) {
  json j = json::array();
  for (const auto& [key, stat] : stats) j.push_back(json::array({json(key), json(stat)}));
  return j.dump();
}

}  // namespace

void to_json(json& j, const IpcStatKey& k) { j = json{{"from", k.from}, {"to", k.to}, {"msg_id", k.msg_id}}; }
void from_json(const json& j, IpcStatKey& k) {
  k.from = j.at("from").get<std::int32_t>();
  k.to = j.at("to").get<std::int32_t>();
  k.msg_id = j.at("msg_id").get<std::int32_t>();
}
void to_json(json& j, const IpcSendStat& s) { j = json{{"total", s.total}, {"success", s.success}}; }
void from_json(const json& j, IpcSendStat& s) {
  s.total = j.at("total").get<std::uint64_t>();
  s.success = j.at("success").get<std::uint64_t>();
}
void to_json(json& j, const IpcRecvStat& s) { j = json{{"total", s.total}, {"avg_cost", s.avg_cost}}; }
void from_json(const json& j, IpcRecvStat& s) {
  s.total = j.at("total").get<std::uint64_t>();
  s.avg_cost = j.at("avg_cost").get<std::int64_t>();
}

void IpcQualityMonitor::CountSend(const IpcStatKey& key, bool sent) {
  std::lock_guard<std::mutex> lock(mutex_);
  IpcSendStat& s = send_[key];
  ++s.total;
  if (sent) ++s.success;
}

void IpcQualityMonitor::CountRecv(const IpcStatKey& key, std::optional<std::uint64_t> send_time_us,
                                  std::uint64_t now_us) {
  std::uint64_t cost = send_time_us ? now_us - *send_time_us : 0;
  std::lock_guard<std::mutex> lock(mutex_);
  IpcRecvStat& s = recv_[key];
  std::uint64_t n = s.total;
  s.total = n + 1;
  s.avg_cost = static_cast<std::int64_t>((n * static_cast<std::uint64_t>(s.avg_cost) + cost) / (n + 1));
}

IpcSendStats IpcQualityMonitor::LoadSendStats() { return Load<IpcSendStat>(store_, kSendValue); }
IpcRecvStats IpcQualityMonitor::LoadRecvStats() { return Load<IpcRecvStat>(store_, kRecvValue); }

void IpcQualityMonitor::SaveSendStats() {
  IpcSendStats stored = LoadSendStats();
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, stat] : stored) {
      IpcSendStat& s = send_[key];
      s.total += stat.total;
      s.success += stat.success;
    }
    text = Dump(send_);
  }
  if (store_.write) store_.write(kSendValue, text);
}

void IpcQualityMonitor::SaveRecvStats() {
  IpcRecvStats stored = LoadRecvStats();
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, stat] : stored) {
      if (stat.total == 0) continue;  // adds nothing (and would divide by zero on a new key)
      IpcRecvStat& s = recv_[key];
      std::uint64_t t = s.total + stat.total;
      s.avg_cost = static_cast<std::int64_t>((s.total * static_cast<std::uint64_t>(s.avg_cost) +
                                              stat.total * static_cast<std::uint64_t>(stat.avg_cost)) /
                                             t);
      s.total = t;
    }
    text = Dump(recv_);
  }
  if (store_.write) store_.write(kRecvValue, text);
}

IpcSendStats IpcQualityMonitor::send_stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return send_;
}

IpcRecvStats IpcQualityMonitor::recv_stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return recv_;
}

std::string IpcQualityMonitor::DumpSend(const IpcSendStats& stats) { return Dump(stats); }
std::string IpcQualityMonitor::DumpRecv(const IpcRecvStats& stats) { return Dump(stats); }

}  // namespace ipc
