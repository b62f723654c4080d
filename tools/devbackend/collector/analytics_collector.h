// The development analytics collector: a TCP server on loopback that decodes the SDK's
// requests (frame, RSA-wrapped session key, AES-128-CBC, gzip, packages), records the events
// and answers as scripted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace devbackend {

enum class CollectorMode {
  kResultOk,           // reply with result 0 and close
  kResultFail,         // reply with result -1 and close
  kCloseWithoutReply,  // close after reading the request
  kHoldOpen,           // read the request, then keep the connection open
  kGarbage,            // reply with bytes that are no frame, then close
  kOversizedReply,     // reply with 100 KiB, then close
  kTrickle,            // reply one byte every 50 ms until the collector stops
};

struct CollectedEvent {
  std::string app_key;
  std::string sdk_version;
  std::string platform;
  std::string event_code;
  int64_t event_time = 0;
  std::map<std::string, std::string> params;
  std::map<std::string, std::string> headers;
  std::string session_key;  // the unwrapped 16-character key
};

// Decodes one request frame with the RSA private key (PEM). None, with `error` set, when
// any step fails.
std::optional<CollectedEvent> DecodeRequestFrame(std::string_view frame, const std::string& private_key_pem,
                                                 std::string* error);

// A reply frame carrying `result`, encrypted with `session_key`.
std::string BuildReplyFrame(int32_t result, const std::string& session_key);

class AnalyticsCollector {
 public:
  explicit AnalyticsCollector(std::string private_key_pem);
  ~AnalyticsCollector();
  AnalyticsCollector(const AnalyticsCollector&) = delete;
  AnalyticsCollector& operator=(const AnalyticsCollector&) = delete;

  // Listens on 127.0.0.1 at `port` (0: an ephemeral port).
  bool Start(int port = 0);
  // Closes the listener and every connection; joins the threads.
  void Stop();
  int port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  void SetMode(CollectorMode mode) { mode_.store(mode); }
  // Appends every decoded event to `file` as one JSON line {"event", "time", "params"}, so other
  // processes can read what was collected. Call before Start.
  void SetEventLog(std::filesystem::path file) { event_log_ = std::move(file); }

  std::vector<CollectedEvent> Events();
  // Waits until at least `count` events were decoded.
  bool WaitForEvents(size_t count, std::chrono::milliseconds timeout);
  size_t connections() const { return connections_.load(); }
  size_t max_concurrent() const { return max_concurrent_.load(); }
  size_t decode_errors() const { return decode_errors_.load(); }
  std::string last_error();

 private:
  void AcceptLoop();
  void Serve(int fd);

  std::string private_key_pem_;
  std::filesystem::path event_log_;
  std::atomic<CollectorMode> mode_{CollectorMode::kResultOk};
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<CollectedEvent> events_;
  std::vector<std::thread> workers_;
  std::string last_error_;
  std::atomic<size_t> connections_{0};
  std::atomic<size_t> active_{0};
  std::atomic<size_t> max_concurrent_{0};
  std::atomic<size_t> decode_errors_{0};
};

}  // namespace devbackend
