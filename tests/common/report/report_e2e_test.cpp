// The reporting layer over the real analytics SDK, delivering to the collector on loopback.
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analytics_sdk/report/request_storage.h"
#include "analytics_sdk/report/sdk_settings.h"
#include "analytics_sdk/report/vintor_client.h"
#include "src/common/base/multi_inst.h"
#include "src/common/report/report_params.h"
#include "src/common/report/reporter.h"
#include "src/events/card_events.h"
#include "src/events/installer_events.h"
#include "tests/src/log_capture.h"
#include "tests/support/files.h"
#include "tests/support/patience.h"
#include "tests/support/scoped_override.h"
#include "tests/support/scoped_machine.h"
#include "tools/devbackend/collector/analytics_collector.h"

namespace {

using test_support::ReadFile;
using namespace std::chrono_literals;

const auto* const g_log = ::testing::AddGlobalTestEnvironment(new test_log::Environment);

TEST(ReportEndToEnd, EventsArriveDecodedAtTheCollector) {
  test_support::ScopedMachine machine;
  devbackend::AnalyticsCollector collector(ReadFile(PN_TEST_KEYS_DIR "/analytics_test_private.pem"));
  ASSERT_TRUE(collector.Start());
  Vintor::SetAnalyticsEndpoint({"127.0.0.1", collector.port()});
  Vintor::SetRsaPublicKeyPem(ReadFile(PN_TEST_KEYS_DIR "/analytics_test_public.pem"));
  MultiInst::GetInstance().ResetForTesting();
  MultiInst::GetInstance().Init(L"Playnook");

  cobblet_report::InitReporter();
  ReportStage(kStageInstallerProcess, true, 0, 0, 0);
  ErrorDetail error;
  error.error_code = 6;
  ReportError(error);
  ReportCardClick("install_start_card", "install_btn");
  ASSERT_TRUE(collector.WaitForEvents(3, test_support::Patience(std::chrono::seconds(20)))) << collector.last_error();
  cobblet_report::ShutdownReporter();
  VintorClient::UninitSDK();
  collector.Stop();

  std::map<std::string, devbackend::CollectedEvent> by_name;
  for (const auto& e : collector.Events()) by_name[e.event_code] = e;
  ASSERT_EQ(by_name.count("installer_stage"), 1u);
  ASSERT_EQ(by_name.count("qv_error"), 1u);
  ASSERT_EQ(by_name.count("qv_clck"), 1u);
  const auto& stage = by_name["installer_stage"].params;
  EXPECT_EQ(stage.at("state"), "0");
  EXPECT_EQ(stage.at("begin"), "1");
  EXPECT_EQ(stage.at("biz_id"), "Playnook");  // a common parameter
  EXPECT_EQ(stage.at("region"), "CN");        // a getter
  EXPECT_EQ(stage.at("brand_code"), "0");     // the common event block
  EXPECT_EQ(by_name["qv_error"].params.at("error_code"), "6");
  EXPECT_EQ(by_name["qv_clck"].params.at("element_id"), "install_btn");
  EXPECT_EQ(by_name["qv_clck"].params.at("page_id"), "popup_install");
  MultiInst::GetInstance().ResetForTesting();
}

// The real SDK behind the facade, but its call for the event "held" is held: for a while, then
// it goes on to the SDK, or until Release, and then it is lost (a call that hung).
class HeldCallSdk : public cobblet_report::SdkApi {
 public:
  explicit HeldCallSdk(std::chrono::milliseconds hold) : hold_(hold) {}
  void InitSDK(const VintorConfig& config) override { VintorClient::InitSDK(config); }
  void SetCommonParams(const EventParams& params) override { VintorClient::set_common_params(params); }
  void SetCommonParamGetters(const ParamGetters& getters) override { VintorClient::set_common_param_getters(getters); }
  void Report(const std::string& event, const EventParams& params, Vintor::RequestPriority priority) override {
    if (event == "held") {
      std::unique_lock<std::mutex> lock(mutex_);
      const bool released = cv_.wait_for(lock, hold_, [this] { return released_; });
      left_ = true;
      cv_.notify_all();
      if (released) return;
    }
    VintorClient::Report(event, params, priority);
  }
  // Ends the held call and waits until it has let go of this object.
  void Release() {
    std::unique_lock<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [this] { return left_; }));
  }

 private:
  const std::chrono::milliseconds hold_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  bool left_ = false;
};

// Holds every thread that comes to it (a getter of an outside library that hangs, a busy
// machine) until Open, or at the latest 15 s after it was made.
class Hold {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_until(lock, latest_, [this] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  const std::chrono::steady_clock::time_point latest_ = std::chrono::steady_clock::now() + 15s;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The events in the SDK's request database, each as its code and its "n" parameter.
std::multiset<std::string> StoredEvents(const std::string& db_path) {
  std::multiset<std::string> events;
  SQLite::Database db(db_path, SQLite::OPEN_READONLY);
  SQLite::Statement query(db, "SELECT event_code, event_content FROM vintor_events");
  while (query.executeStep()) {
    const auto content = nlohmann::json::parse(query.getColumn(1).getString());
    events.insert(query.getColumn(0).getString() + content.value("n", ""));
  }
  return events;
}

// The facade's shutdown as the installer's ends it: events queued behind the first one, the
// stage end reported at shutdown, the worker stopped, then the SDK's transport. A collector that
// fails every upload keeps each event in the database for the next run. The stop keeps its bound
// whatever hangs; every queued event is there, also when the first call hangs past the worker's
// deadline; the events handed back but not handed over by the deadline are counted in the log,
// with a call only when it still runs then (not one that returned but whose thread was held).
TEST(ReportEndToEnd, ShutdownHandsEveryQueuedEventToTheSdk) {
  const std::multiset<std::string> queued = {"installer_stage", "queued0", "queued1", "queued2", "queued3", "queued4"};
  std::multiset<std::string> all = queued;
  all.insert("held");
  struct Case {
    const char* what;
    std::chrono::milliseconds hold;
    bool getter_blocks;
    bool hand_back_held;  // the hand-back's thread is held after its first call, past the deadline
    std::multiset<std::string> stored;
    const char* logged;  // the whole message
  } cases[] = {
      {"a slow first call", 500ms, false, false, all, nullptr},
      {"a first call slower than the worker's own wait", 2500ms, false, false, all, nullptr},
      {"a first call that hangs", 60s, false, false, queued, nullptr},
      {"a getter that blocks every caller", 0ms, true, false, {},
       "6 of 6 events handed back at shutdown not handed to the SDK within 3000 ms (one in a call that still runs)"},
      {"a hand-back held past the deadline after its first call returned", 60s, false, true, {"queued0"},
       "5 of 6 events handed back at shutdown not handed to the SDK within 3000 ms"},
  };
  test_support::ScopedMachine machine;
  devbackend::AnalyticsCollector collector(ReadFile(PN_TEST_KEYS_DIR "/analytics_test_private.pem"));
  ASSERT_TRUE(collector.Start());
  collector.SetMode(devbackend::CollectorMode::kResultFail);
  Vintor::SetAnalyticsEndpoint({"127.0.0.1", collector.port()});
  Vintor::SetRsaPublicKeyPem(ReadFile(PN_TEST_KEYS_DIR "/analytics_test_public.pem"));
  MultiInst::GetInstance().ResetForTesting();
  MultiInst::GetInstance().Init(L"Playnook");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir data;
    VintorConfig config;
    config.app_key = "SHUTDOWNTESTKEY1";
    config.data_dir = data.path().string();
    config.uploader_type = 1;
    config.use_storage = true;
    config.stop_wait_ms = 1000;
    auto sdk = std::make_shared<HeldCallSdk>(c.hold);
    // A getter that blocks fails once let go: its event is lost.
    auto getter = std::make_shared<Hold>();
    ParamGetters getters;
    if (c.getter_blocks) {
      getters["blocked"] = [getter]() -> std::string {
        getter->Wait();
        throw std::runtime_error("the getter gave up");
      };
    }
    auto hand_back = std::make_shared<Hold>();
    test_support::ScopedOverride<std::function<void()>> hold_hand_back(
        cobblet_report::Reporter::SetHandBackCallEndHookForTesting, [hand_back, held = c.hand_back_held] {
          if (held) hand_back->Wait();
        });
    cobblet_report::Reporter::SetSdkForTesting(sdk);
    cobblet_report::Reporter::Instance().ResetForTesting();
    cobblet_report::Reporter::Instance().Init(config, {}, getters);
    const std::size_t log_mark = test_log::Mark();

    cobblet_report::Reporter::Instance().Report("held", {});
    for (int i = 0; i < 5; ++i) cobblet_report::Reporter::Instance().Report("queued", {{"n", std::to_string(i)}});
    ReportStage(kStageInstallerProcess, false, 0, 1234, 0);
    const auto start = std::chrono::steady_clock::now();
    cobblet_report::Reporter::Instance().StopWorker();
    EXPECT_LT(std::chrono::steady_clock::now() - start, cobblet_report::Reporter::kWorkerStopWait + 2s);
    VintorClient::UninitSDK();

    EXPECT_EQ(StoredEvents(Vintor::RequestStorage::MakeDbPath(config.data_dir, config)), c.stored);
    if (c.logged) {
      EXPECT_TRUE(test_log::Logged(log_mark, std::string(c.logged) + "\n"));
    }
    hand_back->Open();
    getter->Open();
    sdk->Release();
    cobblet_report::Reporter::SetSdkForTesting(nullptr);
    cobblet_report::Reporter::Instance().ResetForTesting();
    VintorClient::set_common_param_getters({});
  }
  collector.Stop();
  MultiInst::GetInstance().ResetForTesting();
}

}  // namespace
