// The devbackend program as the main job and the end-to-end tests run it: a child process that
// reports its ports, serves HTTP and HTTPS, and takes scripted faults over its control routes.
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process/process.h"
#include "platform/text/text.h"
#include "tests/support/child_process.h"
#include "tests/support/patience.h"
#include "tests/support/scoped_machine.h"
#include "tools/devbackend/api/backend.h"
#include "tools/devbackend/api/signature.h"

namespace {

// Starts the devbackend program as a child with a data folder, TLS on, a request log, a fixed
// signing key and a ports file, then reads the ports file to learn where it listens.
class DevbackendProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "data");
    // One recall entry for command Cmd, whose content the test expects back as "x".
    std::ofstream(dir_.path() / "data" / "recall.json") << R"({"Cmd":{"content":"x"}})";
    std::vector<std::wstring> args;
    for (const std::string& a :
         {std::string("--data"), (dir_.path() / "data").string(), std::string("--tls"),
          std::string("--tls-dir"), (dir_.path() / "tls").string(), std::string("--log"),
          (dir_.path() / "requests.log").string(), std::string("--sign-key"), key_,
          std::string("--ports-file"), (dir_.path() / "ports.json").string()}) {
      args.push_back(platform::text::Utf8ToWide(a));
    }
    auto started = test_support::StartChild(
        platform::text::Utf8ToWide(DEVBACKEND_PROGRAM), args);
    ASSERT_TRUE(started.process.has_value()) << started.error;
    process_.emplace(std::move(*started.process));
    const auto deadline = std::chrono::steady_clock::now() + test_support::Patience(std::chrono::seconds(20));
    // Polls for the ports file every 10 ms, failing if the child exits first or the deadline
    // passes.
    while (!std::filesystem::exists(dir_.path() / "ports.json")) {
      ASSERT_TRUE(process_->IsRunning()) << "devbackend exited early";
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(dir_.path() / "ports.json");
    ports_ = nlohmann::json::parse(in);
  }
  void TearDown() override {
    if (process_) {
      // Terminate, then Wait with a bound, so a hung child cannot stall teardown forever.
      process_->Terminate(0);
      process_->Wait(test_support::Patience(std::chrono::seconds(5)));
    }
  }

  // A signed request as the installer sends it.
  template <typename Client>
  httplib::Result SignedPost(Client& client, const std::string& path,
                             const std::string& body) {
    // Timestamp and nonce are fixed; the signature hashes body, timestamp, key and nonce
    // concatenated in that order, with the same key passed to the program as --sign-key.
    const std::string ts = "1733900000000", nonce = "123456";
    httplib::Headers headers = {
        {"Zuz-Access-Timestamp", ts},
        {"Zuz-Access-Nonce", nonce},
        {"Zuz-Access-Guid", "0123456789abcdef0123456789abcdef"},
        {"Zuz-Access-Signature", devbackend::Md5LowerHex(body + ts + key_ + nonce)}};
    return client.Post(path.c_str(), headers, body, "application/json");
  }

  test_support::TempDir dir_;
  std::string key_ = "fedcba9876543210fedcba9876543210";
  std::optional<platform::process::Process> process_;
  nlohmann::json ports_;
};

TEST_F(DevbackendProgramTest, ServesHttpAndHttpsAndTakesScriptedFaults) {
  ASSERT_TRUE(ports_.contains("http_port"));
  ASSERT_TRUE(ports_.contains("https_port"));
  ASSERT_TRUE(std::filesystem::exists(ports_["ca_file"].get<std::string>()));

  httplib::Client http("127.0.0.1", ports_["http_port"].get<int>());
  // reqHead.cmd selects the recall.json entry, which comes back wrapped as
  // queue[0].items[0].fieldS.
  auto ok = SignedPost(http, "/v3/pral_recall", R"({"reqHead":{"cmd":"Cmd"}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(nlohmann::json::parse(ok->body)["queue"][0]["items"][0]["fieldS"]["content"], "x");

  // Unsigned: refused.
  auto unsigned_post = http.Post("/v3/pral_recall", "{}", "application/json");
  ASSERT_TRUE(unsigned_post);
  EXPECT_EQ(unsigned_post->status, 401);

  // HTTPS with the CA the program made.
  httplib::SSLClient https("127.0.0.1", ports_["https_port"].get<int>());
  https.set_ca_cert_path(ports_["ca_file"].get<std::string>().c_str());
  https.enable_server_certificate_verification(true);
  auto secure = SignedPost(https, "/v3/pral_recall", R"({"reqHead":{"cmd":"Cmd"}})");
  ASSERT_TRUE(secure);
  EXPECT_EQ(secure->status, 200);

  // Faults through the control route.
  auto scripted = http.Post("/devbackend/faults",
                            R"({"route":"/v3/pral_recall","steps":[{"status":503,"times":2}]})",
                            "application/json");
  ASSERT_TRUE(scripted);
  EXPECT_EQ(scripted->status, 200);
  // The body {} would be rejected as a recall request, but the scripted step answers before the
  // body is read; after two uses the route's plan runs out and the normal 200 answer returns.
  EXPECT_EQ(SignedPost(http, "/v3/pral_recall", "{}")->status, 503);
  EXPECT_EQ(SignedPost(http, "/v3/pral_recall", "{}")->status, 503);
  EXPECT_EQ(SignedPost(http, "/v3/pral_recall", R"({"reqHead":{"cmd":"Cmd"}})")->status, 200);
  // An unknown kind makes the step parser throw, and the control route turns that into 400.
  auto bad = http.Post("/devbackend/faults", R"({"route":"/x","steps":[{"kind":"boom"}]})",
                       "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  // Every request is logged, with its status and signature check.
  auto listed = http.Get("/devbackend/requests");
  ASSERT_TRUE(listed);
  const auto requests = nlohmann::json::parse(listed->body);
  // Six records: signed, unsigned, HTTPS, two faulted and the final signed one; the control routes
  // are not recorded.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[1]["status"], 401);
  EXPECT_FALSE(requests[1]["signature_ok"].get<bool>());
  EXPECT_EQ(requests[2]["scheme"], "https");
  EXPECT_EQ(requests[3]["fault"], "status");
  // The log file holds one JSON object per line, one for each of those six records.
  std::ifstream log(dir_.path() / "requests.log");
  int lines = 0;
  for (std::string line; std::getline(log, line);) {
    EXPECT_NO_THROW(nlohmann::json::parse(line));
    ++lines;
  }
  EXPECT_EQ(lines, 6);
}

TEST_F(DevbackendProgramTest, DroppedConnectionGivesNoCompleteAnswer) {
  httplib::Client http("127.0.0.1", ports_["http_port"].get<int>());
  // A drop answers 200 with a content provider that fails at once, so the connection ends before
  // the announced body arrives.
  http.Post("/devbackend/faults", R"({"route":"/v3/pral_recall","steps":[{"kind":"drop"}]})",
            "application/json");
  auto dropped = SignedPost(http, "/v3/pral_recall", "{}");
  // The client may report an error or a truncated answer; either passes, as long as no full 200
  // with a body arrives.
  EXPECT_FALSE(dropped && dropped->status == 200 && !dropped->body.empty());
}

}  // namespace
