/*
 * Runs web_client::CallBackend against the shared dev backend, with faults injected on its recall
 * route and a local server that trickles, checking that each case ends within its time and size
 * bounds. When curl fails, the case expects two recorded pauses and a WinHttp result, and no
 * answer. When the body is delivered, the answer must parse or carry a depth error. The fixture
 * swaps the real sleeper for a recorder, so retry pauses cost no test time and can be compared. It
 * also clears every injected fault after each test.
 */
#include "src/common/webclient/backend_call.h"

#include <curl/curl.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/winhttp/winhttp.h"
#include "src/common/base/retry_call.h"
#include "tests/common/webclient/network_test_env.h"

namespace {

using devbackend::FaultKind;
using devbackend::FaultStep;

class BackendCallTest : public ::testing::Test {
 protected:
  // The sleeper records each requested pause in milliseconds instead of sleeping. The 2000 ms
  // pauses below therefore add nothing to the run time, and pauses_ holds their exact order.
  void SetUp() override {
    net_test::ResetBackend();
    sink_ = net_test::InstallRecordingSink();
    base::SetSleeperForTesting([this](std::chrono::milliseconds d) { pauses_.push_back(d.count()); });
  }
  // Passing nullptr restores the real sleeper. The backend is shared, so faults left behind would
  // change the answers later tests get.
  void TearDown() override {
    base::SetSleeperForTesting(nullptr);
    net_test::SharedBackend().faults().Clear();
  }
  std::shared_ptr<net_test::RecordingSink> sink_;
  // Every duration the code under test asked to sleep, in order and in milliseconds.
  std::vector<long long> pauses_;
};

// The flow against answers a peer may give: each try ends within its bounds, a body past the cap
// or a peer that trickles fails it like a network error, and only a delivered body is parsed.
TEST_F(BackendCallTest, EachTryEndsWithinItsBounds) {
  // A peer that sends its answer one byte every 100 ms, for as long as the client listens.
  net_test::LocalServer trickle;
  trickle.server().Post("/trickle", [](const httplib::Request&, httplib::Response& res) {
    // httplib calls the provider again after each chunk. Each call sleeps 100 ms and writes one
    // byte, so the stream never ends until the client stops reading. What it sends ("{" repeated)
    // is never a whole JSON value.
    res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return sink.write("{", 1);
    });
  });
  trickle.Start();
  const std::string recall = net_test::SharedBackend().http_base() + devbackend::kRecallRoute;
  // Makes the recall route answer cmd "c" with an item whose content is "x"; the good-answer case
  // reads it back as queue[0].items[0].fieldS.content.
  net_test::WriteData("recall.json", {{"c", {{"content", "x"}}}});
  const struct {
    const char* what;
    std::string url;
    std::optional<FaultStep> fault;
    int curl_error;
    int winhttp_error;
    // Whether a parsed answer is expected; it matters only when curl delivers a body (curl_error
    // 0).
    bool answer;
  } cases[] = {
      {"a peer that trickles", trickle.base() + "/trickle", std::nullopt, CURLE_OPERATION_TIMEDOUT,
       static_cast<int>(platform::winhttp::ERROR_WINHTTP_TIMEOUT), false},
      {"a body past the cap", recall, FaultStep{FaultKind::kEndlessBody, 0, 0, -1, 64 << 20}, CURLE_WRITE_ERROR, 223,
       false},
      {"a body nested past the reader's depth", recall, FaultStep{FaultKind::kDeepBody, 0, 0, 2, 300}, 0, 0, false},
      {"a good answer after a failed try", recall, FaultStep{FaultKind::kStatus, 503, 0, 1}, 0, 0, true},
  };
  // Each case starts from no faults and an empty pause list, with a fresh call, so one case's
  // retries never count toward the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    net_test::SharedBackend().faults().Clear();
    if (c.fault) net_test::SharedBackend().faults().Add(devbackend::kRecallRoute, *c.fault);
    pauses_.clear();
    web_client::BackendCall call;
    call.url = c.url;
    call.body = R"({"reqHead":{"cmd":"c"}})";
    // With curl_tries 2, a failing case must record exactly two pauses of pause_ms (2000, 2000)
    // and then carry a WinHttp outcome.
    call.curl_tries = 2;
    call.pause_ms = 2000;
    call.timeout_ms = 1000;
    call.winhttp_fallback = true;
    call.winhttp_timeout_ms = 1000;
    call.max_body_bytes = 64 * 1024;
    // The 10 s bound covers two curl tries of at most 1 s each plus a WinHttp try of 1 s. The
    // recorded pauses take no time.
    const auto started = std::chrono::steady_clock::now();
    const web_client::BackendOutcome outcome = web_client::CallBackend(call);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_FALSE(outcome.stopped);
    EXPECT_EQ(outcome.curl.error_code, c.curl_error) << web_client::DescribeError(outcome.curl);
    // Even a failed or capped transfer never keeps more than max_body_bytes (64 KiB here),
    // although the endless-body fault offers 64 MiB.
    EXPECT_LE(outcome.last().body.size(), call.max_body_bytes);
    if (c.curl_error != 0) {
      EXPECT_EQ(pauses_, (std::vector<long long>{2000, 2000}));
      ASSERT_TRUE(outcome.winhttp.has_value());
      EXPECT_EQ(outcome.winhttp->error_code, c.winhttp_error) << web_client::DescribeError(*outcome.winhttp);
      EXPECT_FALSE(outcome.delivered);
      EXPECT_FALSE(outcome.answer.has_value());
    } else {
      EXPECT_TRUE(outcome.delivered);
      EXPECT_EQ(outcome.answer.has_value(), c.answer) << outcome.parse_error;
      if (c.answer) {
        EXPECT_EQ((*outcome.answer)["queue"][0]["items"][0]["fieldS"]["content"], "x");
      } else {
        // The deep body arrives whole over HTTP, but the reader refuses it, and parse_error must
        // say it is nested "deeper than" the allowed depth.
        EXPECT_NE(outcome.parse_error.find("deeper than"), std::string::npos) << outcome.parse_error;
      }
    }
  }
}

}  // namespace
