// Shared set-up of the network tests: a test signing key, one local backend (HTTP and HTTPS with
// a test CA) whose addresses are the API base and the trusted CA, and a recording report sink.
// The environment seams are read once per process, so main() sets them before any test runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "src/common/base/report_sink.h"
#include "tests/support/closed_port.h"
#include "tools/devbackend/api/backend.h"

namespace net_test {

inline constexpr const char* kTestSignKey = "0123456789abcdef0123456789abcdef";

// The backend every test of the binary shares; faults and requests are reset by ResetBackend().
devbackend::Backend& SharedBackend();
const std::filesystem::path& SharedDataDir();
void ResetBackend();  // clears faults, requests and the data folder

// Writes <data dir>/<name> with the JSON text.
void WriteData(const std::string& name, const nlohmann::json& content);

struct RecordedEvent {
  std::string name;
  base::EventParams params;
};

class RecordingSink : public base::EventSink {
 public:
  void Report(const std::string& event, const base::EventParams& params) override;
  std::vector<RecordedEvent> Events() const;
  std::vector<RecordedEvent> Events(const std::string& name) const;

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

// Installs a fresh recording sink as the process-wide sink and returns it.
std::shared_ptr<RecordingSink> InstallRecordingSink();

// A plain loopback server for cases the backend does not play (redirects, charsets, chunked
// bodies, proxies). Register handlers on server(), then Start().
class LocalServer {
 public:
  LocalServer() = default;
  ~LocalServer();
  httplib::Server& server() { return server_; }
  void Start();
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// The process's peak resident size so far (a high-water mark).
std::uint64_t PeakRssBytes();

using test_support::ClosedPort;

// `size` bytes from a seeded generator.
std::string RandomBytes(std::size_t size, unsigned seed);

// Download bodies on `server` (before Start): GET /sized gives the first 100000 bytes of `blob`
// with their Content-Length, /long the whole blob, /endless a chunked body of the blob repeated
// up to 4 MiB (longer than any limit of the tests).
void ServeBodies(LocalServer& server, const std::string& blob);

}  // namespace net_test
