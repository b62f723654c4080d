/*
 * Runs the whole network test binary against one shared local backend. main() builds the
 * Environment, starts the backend with TLS and the test key, points the client's environment
 * variables at it and clears the proxy variables before any test runs, then stops and frees it
 * afterwards. Tests reach the backend and its data folder through g_env and reset both between
 * cases. The helpers here cover recorded report events, loopback httplib servers, peak memory and
 * seeded random bodies.
 */
#include "tests/common/webclient/network_test_env.h"

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "tests/support/scoped_machine.h"

namespace net_test {
namespace {

// Owns everything the run shares; data_dir is built from temp, so temp must stay declared before
// it.
struct Environment {
  test_support::ScopedMachine machine;  // the device id and the registry live in the machine
  test_support::TempDir temp;
  std::filesystem::path data_dir = temp.path() / "data";
  std::unique_ptr<devbackend::Backend> backend;
};

// Set in main() before RUN_ALL_TESTS and deleted after it, so the accessors below are only valid
// while tests run.
Environment* g_env = nullptr;

}  // namespace

devbackend::Backend& SharedBackend() { return *g_env->backend; }
const std::filesystem::path& SharedDataDir() { return g_env->data_dir; }

// Clears the faults first so no leftover fault hits later requests. remove_all takes an error_code
// so a missing folder is not an error, and the folder is then recreated empty.
void ResetBackend() {
  SharedBackend().faults().Clear();
  SharedBackend().ClearRequests();
  std::error_code ec;
  std::filesystem::remove_all(g_env->data_dir, ec);
  std::filesystem::create_directories(g_env->data_dir);
}

void WriteData(const std::string& name, const nlohmann::json& content) {
  // Truncates any earlier file of that name; dump() with no indent writes compact JSON.
  std::ofstream out(SharedDataDir() / name, std::ios::binary | std::ios::trunc);
  out << content.dump();
}

void RecordingSink::Report(const std::string& event, const base::EventParams& params) {
  // The lock lets Report be called from other threads while a test reads the list.
  std::lock_guard lock(mutex_);
  events_.push_back({event, params});
}

std::vector<RecordedEvent> RecordingSink::Events() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock, so callers read it without holding the mutex.
  return events_;
}

std::vector<RecordedEvent> RecordingSink::Events(const std::string& name) const {
  std::vector<RecordedEvent> out;
  // Filters a fresh copy from Events(), so moving its entries out leaves the sink's own list
  // untouched.
  for (auto& e : Events()) {
    if (e.name == name) out.push_back(std::move(e));
  }
  return out;
}

std::shared_ptr<RecordingSink> InstallRecordingSink() {
  auto sink = std::make_shared<RecordingSink>();
  // The new sink replaces any earlier one, so its list starts empty for the caller.
  base::SetEventSink(sink);
  return sink;
}

LocalServer::~LocalServer() {
  // Stops the listener first so listen_after_bind returns and the join below can finish.
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void LocalServer::Start() {
  // The system picks a free loopback port before the thread starts, so port() and base() are known
  // as soon as Start returns.
  port_ = server_.bind_to_any_port("127.0.0.1");
  // Listening runs on its own thread; Start polls every millisecond until the server runs, so a
  // request sent right after Start finds it listening.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::uint64_t PeakRssBytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Example: a ru_maxrss of 50000 gives 51,200,000 bytes.
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // kilobytes on Linux
}

std::string RandomBytes(std::size_t size, unsigned seed) {
  // The same seed always gives the same bytes, so a test can rebuild the expected body.
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  // Each byte is the low 8 bits of one 32-bit draw.
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

void ServeBodies(LocalServer& server, const std::string& blob) {
  // The handlers keep a reference to blob, so blob must outlive the server. With a 300000-byte
  // blob, /sized sends 100000 bytes and /long all 300000.
  server.server().Get("/sized", [&blob](const httplib::Request&, httplib::Response& res) {
    res.set_content(blob.substr(0, 100000), "application/octet-stream");
  });
  server.server().Get("/long", [&blob](const httplib::Request&, httplib::Response& res) {
    res.set_content(blob, "application/octet-stream");
  });
  server.server().Get("/endless", [&blob](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [&blob](std::size_t offset, httplib::DataSink& sink) {
                                       // Once 4 MiB (4194304 bytes) has gone out the body ends;
                                       // each call sends at most 16384 bytes, starting where
                                       // offset falls in blob.
                                       if (offset >= (4u << 20)) {
                                         sink.done();
                                         return true;
                                       }
                                       // Example with a 300000-byte blob: offset 294912 gives at
                                       // 294912 and a write of the last 5088 bytes; the next
                                       // offset, 300000, wraps to 0.
                                       const std::size_t at = offset % blob.size();
                                       return sink.write(blob.data() + at, std::min<std::size_t>(16384, blob.size() - at));
                                     });
  });
}

}  // namespace net_test

int main(int argc, char** argv) {
  // Google Test parses and removes its own flags first.
  testing::InitGoogleTest(&argc, argv);
  net_test::g_env = new net_test::Environment;
  // The backend is given this folder, so it must exist before the backend starts.
  std::filesystem::create_directories(net_test::g_env->data_dir);
  devbackend::BackendOptions options;
  options.data_dir = net_test::g_env->data_dir;
  // The backend checks signatures with the same key the client reads from the variable set below.
  options.sign_key = net_test::kTestSignKey;
  options.tls = true;
  options.tls_dir = net_test::g_env->temp.path() / "tls";
  options.upload_dir = net_test::g_env->temp.path() / "uploads";
  net_test::g_env->backend = std::make_unique<devbackend::Backend>(options);
  net_test::g_env->backend->Start();
  // The client signs with the test key, trusts the backend's CA file and sends API requests to the
  // backend's HTTP base.
  setenv("PLAYNOOK_SIGN_KEY", net_test::kTestSignKey, 1);
  setenv("PLAYNOOK_CA_FILE", net_test::g_env->backend->certificates()->ca_file.c_str(), 1);
  setenv("PLAYNOOK_API_BASE", net_test::g_env->backend->http_base().c_str(), 1);
  // Proxy variables from the shell would send loopback requests elsewhere; a test that needs a
  // proxy sets one itself.
  unsetenv("http_proxy");
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  unsetenv("ALL_PROXY");
  const int result = RUN_ALL_TESTS();
  // Stops the backend before its folders go away with the Environment.
  net_test::g_env->backend->Stop();
  delete net_test::g_env;
  return result;
}
