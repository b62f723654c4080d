/*
 * Public entry points of the analytics client. All state lives in one ClientState that is never
 * destroyed. Events reported before InitSDK are held, up to 1000 with the oldest dropped first,
 * and are prepared and queued when InitSDK runs. After that, each Report merges its parameters
 * with common params, fixed fields and getters, and hands the request to TransportMgr.
 */
#include "analytics_sdk/report/vintor_client.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>

#include "analytics_sdk/report/sdk_device_id.h"
#include "analytics_sdk/report/event_params.h"
#include "analytics_sdk/report/sdk_settings.h"
#include "analytics_sdk/report/session_key.h"
#include "analytics_sdk/report/transport_mgr.h"
#include "analytics_sdk/report/utils/log/logger.h"
#include "analytics_sdk/report/utils/path_util.h"
#include "analytics_sdk/report/utils/utf8_string.h"
#include "analytics_sdk/report/vintor_request.h"

namespace {

// An event reported before InitSDK: built and queued once the configuration is in force.
struct HeldEvent {
  std::string event_code;
  VintorClient::ParamMap params;
  // The time of the Report call, kept so a replayed event carries the moment it happened.
  int64_t event_time;
  Vintor::RequestPriority priority;
};
constexpr size_t kMaxHeldEvents = 1000;

struct ClientState {
  VintorConfig config;
  VintorClient::ParamMap common_params;
  VintorClient::ParamGetters getters;
  std::atomic<int64_t> seq{0};
  std::mutex held_mutex;
  bool initialized = false;  // guarded by held_mutex
  std::deque<HeldEvent> held;
  std::once_flag device_id_once;
  std::string device_id;
};

ClientState& State() {
  static ClientState* state = new ClientState();  // never destroyed: used until exit
  return *state;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void QueueEvent(const std::string& event_code, int64_t event_time, Vintor::RequestPriority priority,
                const VintorClient::ParamMap& prepared) {
  auto request = Vintor::VintorRequest::Make(event_code, prepared);
  // An empty body with a session key present, or with an empty event code, drops the event.
  if (request->body.empty() && !event_code.empty() && !Vintor::SessionKey()) {
    // No session key yet: keep the event; its body is made again before each attempt.
    VLOG_ERROR << "MakeVintorRequest: no session key, event kept. event_code: " << event_code;
  } else if (request->body.empty()) {
    VLOG_ERROR << "MakeVintorRequest FAILED. event_code: " << event_code;
    return;
  }
  request->priority = priority;
  request->event_time = event_time;
  Vintor::TransportMgr::GetInstance().AddIncoming(std::move(request));
}

}  // namespace

void VintorClient::InitSDK(const VintorConfig& config) {
  ClientState& s = State();
  // Handles InitSDK(config()), whose argument is s.config itself; the self-assignment is skipped.
  if (&config != &s.config) s.config = config;
  if (s.config.debug) s.config.app_key = Vintor::DebugAppKey();
  else Vintor::SetLoggingOff();
  Vintor::GetVintorConfigIniPath();
  Vintor::GetQvConfigIniPath();
  Vintor::TransportMgr::GetInstance().Start();
  VLOG_INFO << "sdk init debug:" << (config.debug ? "true" : "false") << ", db path:" << config.data_dir;

  std::deque<HeldEvent> held;
  {
    std::lock_guard<std::mutex> lock(s.held_mutex);
    // Report checks the flag under the same lock. Each event therefore either lands in the swapped
    // deque or sees initialized and goes straight to QueueEvent.
    s.initialized = true;
    held.swap(s.held);
  }
  for (auto& event : held) {
    // Parameters are prepared now, so common params, getters and seq reflect InitSDK time; only
    // event_time keeps its original value.
    QueueEvent(event.event_code, event.event_time, event.priority,
               PrepareParams(event.event_code, event.params, event.event_time));
  }
}

void VintorClient::UninitSDK() { Vintor::TransportMgr::GetInstance().Stop(); }

void VintorClient::set_common_params(const ParamMap& params) {
  ClientState& s = State();
  for (const auto& [key, value] : params) s.common_params[key] = Vintor::utils::AnsiToUtf8(value);
  // The device id fills A3 only when the caller gave none.
  if (s.common_params.find("A3") == s.common_params.end()) s.common_params["A3"] = VintorDeviceId();
  VLOG_INFO << "Live Debug Device Id: " << s.common_params["A3"];
}

const VintorClient::ParamMap& VintorClient::common_params() { return State().common_params; }

void VintorClient::set_common_param_getters(const ParamGetters& getters) { State().getters = getters; }

const VintorClient::ParamGetters& VintorClient::common_param_getters() { return State().getters; }

const VintorConfig& VintorClient::config() { return State().config; }

void VintorClient::Report(const std::string& event_code, const ParamMap& params,
                          Vintor::RequestPriority priority) {
  // A reporting thread the host never joined may still get here while the process exits.
  if (!Vintor::TransportMgr::GetInstance().EnterReport()) return;
  // The guard calls LeaveReport on every return after a successful EnterReport, the holding branch
  // included.
  struct Leave {
    ~Leave() { Vintor::TransportMgr::GetInstance().LeaveReport(); }
  } leave;
  ClientState& s = State();
  int64_t now = NowMs();
  {
    std::lock_guard<std::mutex> lock(s.held_mutex);
    if (!s.initialized) {
      // At 1000 held events, the oldest is dropped before the push, so the deque never grows past
      // 1000.
      if (s.held.size() >= kMaxHeldEvents) {
        VLOG_ERROR << "Report before InitSDK: too many events held, oldest dropped: " << s.held.front().event_code;
        s.held.pop_front();
      }
      s.held.push_back(HeldEvent{event_code, params, now, priority});
      return;
    }
  }
  QueueEvent(event_code, now, priority, PrepareParams(event_code, params, now));
}

const std::string& VintorClient::VintorDeviceId() {
  ClientState& s = State();
  std::call_once(s.device_id_once, [&s] {
    auto bytes = Vintor::ComposeSdkDeviceId();
    char hex[33];
    // Each snprintf writes two hex digits and a terminator, which the next call overwrites; 33
    // bytes leave room for the last terminator. Byte 0x0a gives "0a".
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
    s.device_id.assign(hex, 32);
  });
  return s.device_id;
}

VintorClient::ParamMap VintorClient::PrepareParams(const std::string& event_code, const ParamMap& params,
                                                   int64_t event_time_ms) {
  ClientState& s = State();
  ParamMap out;
  // The order sets precedence. Event params come first, common params then overwrite matching
  // keys, and the fixed fields below overwrite both.
  Vintor::utils::MergeParams(out, params, true);
  Vintor::utils::MergeParams(out, s.common_params, false);
  std::string time_text = std::to_string(event_time_ms);
  out["event_time"] = time_text;
  out["event_code"] = event_code;
  // The counter is shared by every event in the process: the first prepared event gets "0", the
  // next "1", and so on.
  out["seq"] = std::to_string(s.seq.fetch_add(1));
  out["log_version"] = "1.1.2.3";
  out["log_id"] = Vintor::NewGuidString();
  out["report_count"] = "0";
  out["platform"] = "win";
  out["A3"] = VintorDeviceId();
  out["A34"] = time_text;
  out["A99"] = "Y";
  out["A100"] = Vintor::utils::WideToUtf8(Vintor::IncrementLogId());
  // A3 was just set, so A50 always equals the device id.
  out["A50"] = out["A3"];
  out["A67"] = Vintor::utils::WideToUtf8(Vintor::utils::GetExeFileName());
  out["A88"] = Vintor::utils::WideToUtf8(Vintor::ReadSeqTime());
  // Getters run last, so their values replace any key above, fixed fields included.
  for (const auto& [key, getter] : s.getters) {
    if (getter) out[key] = Vintor::utils::AnsiToUtf8(getter());
  }
  return out;
}
