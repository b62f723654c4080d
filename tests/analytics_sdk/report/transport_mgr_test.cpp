// End to end on loopback: the SDK reports, stores and uploads on its worker threads; the
// development collector decodes every request and answers as scripted.
#include "analytics_sdk/report/transport_mgr.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>

#include "analytics_sdk/report/request_storage.h"
#include "analytics_sdk/report/sdk_settings.h"
#include "analytics_sdk/report/transport_thread_pool.h"
#include "analytics_sdk/report/vintor_client.h"
#include "platform/crash/alt_stack.h"
#include "platform/process/process.h"
#include "tests/analytics_sdk/report/sdk_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/patience.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/wait_for.h"
#include "tools/devbackend/collector/analytics_collector.h"

namespace Vintor {
namespace {

using namespace std::chrono_literals;
using devbackend::CollectorMode;
using test_support::WaitFor;

constexpr char kAppKey[] = "E2ETESTAPPKEY001";

struct Row {
  int64_t id;
  int report_count;
  int running;
  std::string event_code;
};

std::vector<Row> Rows(const std::string& db_path) {
  std::vector<Row> rows;
  try {
    SQLite::Database db(db_path, SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT id, report_count, running, event_code FROM vintor_events ORDER BY id");
    while (q.executeStep()) {
      rows.push_back({q.getColumn(0).getInt64(), q.getColumn(1).getInt(), q.getColumn(2).getInt(),
                      q.getColumn(3).getString()});
    }
  } catch (const SQLite::Exception&) {
  }
  return rows;
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdk_test::UseTestKeys();
    ASSERT_TRUE(collector_.Start());
    SetAnalyticsEndpoint({"127.0.0.1", collector_.port()});
    TransportTimings timings;
    timings.pass_sleep = 20ms;
    timings.load_interval = 1h;  // pending loads only where a test asks for them
    timings.receive_timeout = 300ms;
    timings.stopping_receive_timeout = 100ms;
    timings.max_reply_time = 400ms;
    timings.worker_count = 2;
    SetTransportTimings(timings);
    config_.app_key = kAppKey;
    config_.data_dir = data_.path().string();
    config_.stop_wait_ms = 1000;
    db_path_ = RequestStorage::MakeDbPath(config_.data_dir, config_);
  }

  void TearDown() override {
    VintorClient::UninitSDK();
    collector_.Stop();
    SetTransportTimings(TransportTimings{});
  }

  void Init() { VintorClient::InitSDK(config_); }

  void Report(const std::string& code, VintorClient::ParamMap params = {}) {
    VintorClient::Report(code, params, kPriorityNormal);
  }

  test_support::ScopedMachine machine_;
  test_support::TempDir data_;
  devbackend::AnalyticsCollector collector_{sdk_test::TestPrivateKey()};
  VintorConfig config_;
  std::string db_path_;
};

TEST_F(TransportTest, DeliveredEventsAreStoredThenDeleted) {
  collector_.SetMode(CollectorMode::kResultOk);
  Init();
  for (int i = 0; i < 5; ++i) Report("installer_stage", {{"stage", std::to_string(i)}, {"note", "a=b"}});
  ASSERT_TRUE(collector_.WaitForEvents(5, test_support::Patience(10s))) << collector_.last_error();
  EXPECT_TRUE(WaitFor([&] { return Rows(db_path_).empty(); }, 5s)) << "delivered rows are deleted";
  EXPECT_LE(collector_.max_concurrent(), 2u) << "never more uploads at once than workers";
  std::set<std::string> stages, seqs;
  for (const auto& e : collector_.Events()) {
    EXPECT_EQ(e.app_key, kAppKey);
    EXPECT_EQ(e.event_code, "installer_stage");
    EXPECT_EQ(e.params.at("note"), "a%3Db");
    EXPECT_EQ(e.params.at("report_count"), "0");
    EXPECT_EQ(e.params.at("platform"), "win");
    EXPECT_EQ(e.params.at("A3").size(), 32u);
    EXPECT_EQ(e.event_time, std::stoll(e.params.at("event_time")));
    stages.insert(e.params.at("stage"));
    seqs.insert(e.params.at("seq"));
  }
  EXPECT_EQ(stages.size(), 5u);
  EXPECT_EQ(seqs.size(), 5u);
  EXPECT_EQ(collector_.decode_errors(), 0u);
}

// Each failing mode: three attempts in a row with report_count 0, 1, 2 in their bodies, then the
// row waits with running 0 and report_count 3.
TEST_F(TransportTest, FailuresAreRetriedThreeTimesThenLeftToTheDatabase) {
  struct Case {
    const char* name;
    CollectorMode mode;
    bool listener;
  } cases[] = {{"result -1", CollectorMode::kResultFail, true},
               {"held open", CollectorMode::kHoldOpen, true},
               {"reply over the size cap", CollectorMode::kOversizedReply, true},
               {"reply that trickles past the reply time", CollectorMode::kTrickle, true},
               {"no listener", CollectorMode::kResultOk, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devbackend::AnalyticsCollector collector(sdk_test::TestPrivateKey());
    ASSERT_TRUE(collector.Start());
    collector.SetMode(c.mode);
    int port = collector.port();
    if (!c.listener) collector.Stop();  // the port is free now: nothing listens
    SetAnalyticsEndpoint({"127.0.0.1", port});
    test_support::TempDir dir;
    config_.data_dir = dir.path().string();
    db_path_ = RequestStorage::MakeDbPath(config_.data_dir, config_);
    Init();
    Report("fails");
    ASSERT_TRUE(WaitFor([&] {
      auto rows = Rows(db_path_);
      return rows.size() == 1 && rows[0].report_count == 3 && rows[0].running == 0;
    }, 10s));
    if (c.listener) {
      auto events = collector.Events();
      ASSERT_EQ(events.size(), 3u);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(events[i].params.at("report_count"), std::to_string(i));
    }
    VintorClient::UninitSDK();
    collector.Stop();
  }
}

TEST_F(TransportTest, RepliesWithoutAVerdictCountAsDelivered) {
  for (CollectorMode mode : {CollectorMode::kCloseWithoutReply, CollectorMode::kGarbage}) {
    test_support::TempDir dir;
    config_.data_dir = dir.path().string();
    db_path_ = RequestStorage::MakeDbPath(config_.data_dir, config_);
    collector_.SetMode(mode);
    size_t before = collector_.Events().size();
    Init();
    Report("no_verdict");
    ASSERT_TRUE(collector_.WaitForEvents(before + 1, test_support::Patience(5s)));
    EXPECT_TRUE(WaitFor([&] { return Rows(db_path_).empty(); }, 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(collector_.Events().size(), before + 1) << "sent once";
    VintorClient::UninitSDK();
  }
}

TEST_F(TransportTest, PendingRowsAreLoadedAgain) {
  collector_.SetMode(CollectorMode::kResultFail);
  Init();
  Report("comes_back");
  ASSERT_TRUE(WaitFor([&] {
    auto rows = Rows(db_path_);
    return rows.size() == 1 && rows[0].report_count == 3 && rows[0].running == 0;
  }, 10s));
  VintorClient::UninitSDK();
  // The next run loads the row and delivers it with its fourth attempt.
  collector_.SetMode(CollectorMode::kResultOk);
  TransportTimings timings = GetTransportTimings();
  timings.load_interval = 50ms;
  SetTransportTimings(timings);
  Init();
  ASSERT_TRUE(collector_.WaitForEvents(4, test_support::Patience(5s)));
  EXPECT_EQ(collector_.Events()[3].params.at("report_count"), "3");
  EXPECT_TRUE(WaitFor([&] { return Rows(db_path_).empty(); }, 5s));
}

// From the tenth attempt on a stored row waits (report_count - 2)^2 seconds after its last
// failure; the wall clock is injected, so nothing waits for real.
TEST_F(TransportTest, BackOffOfRowsThatFailedTenTimes) {
  std::atomic<int64_t> now{1000000};
  SetWallClockForTesting([&now] { return now.load(); });
  TransportTimings timings = GetTransportTimings();
  timings.load_interval = 20ms;
  SetTransportTimings(timings);
  {
    RequestStorage create;
    ASSERT_TRUE(create.Init(config_.data_dir, config_));
  }
  {
    SQLite::Database db(db_path_, SQLite::OPEN_READWRITE);
    db.exec("INSERT INTO vintor_events (event_code, priority, report_count, event_time, event_content, "
            "last_upload_failed_time, running) VALUES ('backed_off', 0, 10, 1, '{\"k\":\"v\"}', 1000000, 0)");
  }
  collector_.SetMode(CollectorMode::kResultFail);
  Init();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(collector_.Events().size(), 0u) << "due only after 64 s";
  now = 1000000 + 65;
  ASSERT_TRUE(collector_.WaitForEvents(1, test_support::Patience(5s)));
  ASSERT_TRUE(WaitFor([&] {
    auto rows = Rows(db_path_);
    return rows.size() == 1 && rows[0].report_count == 11 && rows[0].running == 0;
  }, 5s)) << "one attempt per load";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(collector_.Events().size(), 1u) << "the eleventh failure waits 81 s";
  now = 1000000 + 65 + 82;
  collector_.SetMode(CollectorMode::kResultOk);
  ASSERT_TRUE(collector_.WaitForEvents(2, test_support::Patience(5s)));
  EXPECT_TRUE(WaitFor([&] { return Rows(db_path_).empty(); }, 5s));
  VintorClient::UninitSDK();
  SetWallClockForTesting(nullptr);
}

TEST_F(TransportTest, StopsWithinTheStopWaitWithAnUploadInFlight) {
  collector_.SetMode(CollectorMode::kHoldOpen);
  TransportTimings timings = GetTransportTimings();
  timings.receive_timeout = 30s;
  timings.max_reply_time = 30s;
  SetTransportTimings(timings);
  Init();
  Report("in_flight");
  ASSERT_TRUE(collector_.WaitForEvents(1, test_support::Patience(5s)));
  auto start = std::chrono::steady_clock::now();
  VintorClient::UninitSDK();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(config_.stop_wait_ms + 400));
  auto rows = Rows(db_path_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].running, 1) << "left for the next process";
}

// A stop with uploads in flight and queued returns once the last outcome is handled: the
// draining scheduler wakes on each outcome rather than at the end of the stop wait.
TEST_F(TransportTest, StopReturnsWhenTheLastUploadEnded) {
  config_.stop_wait_ms = 20000;
  TransportTimings timings = GetTransportTimings();  // each upload succeeds, however slow the machine
  timings.receive_timeout = 5s;
  timings.stopping_receive_timeout = 5s;
  timings.max_reply_time = 5s;
  SetTransportTimings(timings);
  collector_.SetMode(CollectorMode::kResultOk);
  Init();
  for (int i = 0; i < 6; ++i) Report("drained", {{"n", std::to_string(i)}});
  const auto start = std::chrono::steady_clock::now();
  VintorClient::UninitSDK();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  std::set<std::string> sent;
  for (const auto& e : collector_.Events()) sent.insert(e.params.at("n"));
  EXPECT_EQ(sent.size(), 6u);
  EXPECT_TRUE(Rows(db_path_).empty()) << "every outcome was handled before the stop returned";
}

TEST_F(TransportTest, WithoutStorageRequestsAreSentFromMemory) {
  config_.use_storage = false;
  collector_.SetMode(CollectorMode::kResultOk);
  Init();
  Report("memory_only");
  ASSERT_TRUE(collector_.WaitForEvents(1, test_support::Patience(5s)));
  EXPECT_TRUE(Rows(db_path_).empty());
}

TEST_F(TransportTest, EmptyEventCodeIsDropped) {
  Init();
  Report("");
  Report("after_empty");
  ASSERT_TRUE(collector_.WaitForEvents(1, test_support::Patience(5s)));
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(collector_.Events().size(), 1u);
  EXPECT_EQ(collector_.Events()[0].event_code, "after_empty");
}

TEST_F(TransportTest, DebugModeUsesTheDebugKeyEverywhere) {
  config_.debug = true;
  collector_.SetMode(CollectorMode::kResultOk);
  Init();
  EXPECT_EQ(VintorClient::config().app_key, DebugAppKey());
  Report("debug_event");
  ASSERT_TRUE(collector_.WaitForEvents(1, test_support::Patience(5s)));
  EXPECT_EQ(collector_.Events()[0].app_key, DebugAppKey());
  VintorConfig debug_config = config_;
  debug_config.app_key = DebugAppKey();
  EXPECT_TRUE(std::filesystem::exists(RequestStorage::MakeDbPath(config_.data_dir, debug_config)));
}

TEST_F(TransportTest, OtherUploaderTypesNeverConnect) {
  config_.uploader_type = 2;
  Init();
  Report("http_uploader");
  ASSERT_TRUE(WaitFor([&] {
    auto rows = Rows(db_path_);
    return rows.size() == 1 && rows[0].report_count == 3 && rows[0].running == 0;
  }, 5s));
  EXPECT_EQ(collector_.connections(), 0u);
}

TEST(WorkerCountTest, ClampedToTwoToFour) {
  struct Case {
    unsigned hw;
    size_t workers;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {4, 4}, {64, 4}};
  for (const auto& c : cases) EXPECT_EQ(TransportThreadPool::WorkerCountFor(c.hw), c.workers) << c.hw;
}

// A task that fails ends only itself; a task that hangs holds Stop only for its deadline, and
// its thread is joined once it ended. Every worker has an alternate signal stack.
TEST(TransportThreadPoolTest, FailingAndHangingTasksAreBounded) {
  TransportThreadPool pool;
  pool.Start(2);
  std::atomic<int> ran{0};
  std::atomic<int> alt_stacks{0};
  pool.Push([] { throw std::runtime_error("upload broke"); });
  pool.Push([] { throw 7; });
  for (int i = 0; i < 4; ++i) {
    pool.Push([&] {
      if (platform::crash::HasAltStack()) ++alt_stacks;
      ++ran;
    });
  }
  ASSERT_TRUE(test_support::WaitFor([&] { return ran.load() == 4; }, 5s));
  EXPECT_EQ(alt_stacks.load(), 4);

  std::atomic<bool> release{false};
  std::atomic<bool> hanging{false};
  pool.Push([&] {
    hanging = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(test_support::WaitFor([&] { return hanging.load(); }, 5s));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pool.Stop(200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(pool.Threads(), 1u) << "the hanging worker keeps its thread";
  release = true;
  EXPECT_TRUE(test_support::WaitFor([&] { return pool.Stop(0ms); }, 5s));
  EXPECT_EQ(pool.Threads(), 0u);
  // A new run after that works as before.
  pool.Start(1);
  pool.Push([&] { ++ran; });
  EXPECT_TRUE(test_support::WaitFor([&] { return ran.load() == 5; }, 5s));
  EXPECT_TRUE(pool.Stop(5s));
}

// Real processes: one is stopped with an upload in flight, the next one resends the event;
// events reported before InitSDK are sent with the configuration in force.
class PeerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(collector_.Start()); }
  void TearDown() override { collector_.Stop(); }

  uint32_t RunPeer(int before, int after, int run_ms, int stop_wait_ms, const std::wstring& mode = L"") {
    platform::process::StartOptions options;
    options.extra_env = {"PLAYNOOK_ANALYTICS_ENDPOINT=" + collector_.endpoint(),
                         "PLAYNOOK_MACHINE=" + machine_.root().string()};
    std::vector<std::wstring> args = {data_.path().wstring(),
                                      std::filesystem::path(std::string(PN_TEST_KEYS_DIR) + "/analytics_test_public.pem").wstring(),
                                      std::to_wstring(before), std::to_wstring(after), std::to_wstring(run_ms),
                                      std::to_wstring(stop_wait_ms)};
    if (!mode.empty()) args.push_back(mode);
    auto started =
        test_support::StartChild((test_support::BinaryDir() / "sdk_peer").wstring(), args, options);
    if (!started.process) return 1000 + started.error;
    return started.process->Wait(test_support::Patience(30s));
  }

  std::string DbPath() {
    VintorConfig config;
    config.app_key = "PEERTESTAPPKEY01";
    return RequestStorage::MakeDbPath(data_.path().string(), config);
  }

  test_support::ScopedMachine machine_;
  test_support::TempDir data_;
  devbackend::AnalyticsCollector collector_{sdk_test::TestPrivateKey()};
};

TEST_F(PeerProcessTest, NextProcessResendsWhatWasLeftInFlight) {
  collector_.SetMode(CollectorMode::kHoldOpen);
  EXPECT_EQ(RunPeer(0, 1, 500, 500), 0u) << "stopped within the stop wait";
  ASSERT_EQ(collector_.Events().size(), 1u);
  auto rows = Rows(DbPath());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].running, 1);

  collector_.SetMode(CollectorMode::kResultOk);
  EXPECT_EQ(RunPeer(0, 0, 1500, 1000), 0u);
  ASSERT_EQ(collector_.Events().size(), 2u);
  EXPECT_EQ(collector_.Events()[1].params.at("log_id"), collector_.Events()[0].params.at("log_id"));
  EXPECT_TRUE(Rows(DbPath()).empty());
}

// The host returns from main while a thread it never joins keeps reporting: the transport
// stays usable until the process is gone, stops at exit, and the exit is clean (sanitizer
// builds report any use of a destroyed object here).
TEST_F(PeerProcessTest, ReportingThreadOutlivesMain) {
  collector_.SetMode(CollectorMode::kResultOk);
  EXPECT_EQ(RunPeer(0, 1, 500, 500, L"exit-reporting"), 0u);
  EXPECT_FALSE(collector_.Events().empty()) << collector_.last_error();
}

// The scheduler is still counting a failed upload when the stop's bounds run out, and ends
// before the process does: the stop returns without it, and no ended thread is left unjoined
// at the exit (ThreadSanitizer builds end such a process with its exit code 66).
TEST_F(PeerProcessTest, ASchedulerPastTheStopsBoundLeavesNoThreadUnjoined) {
  collector_.SetMode(CollectorMode::kResultFail);
  EXPECT_EQ(RunPeer(0, 0, 300, 1000, L"slow-end"), 0u);
  auto rows = Rows(DbPath());
  ASSERT_EQ(rows.size(), 1u) << "the event waits for the next process";
}

// The disk is slow when the process ends: an event reported while the scheduler is still in a
// database write is recorded within the end wait before the stop returns, and the process can
// end right after it (the installer does) without losing it.
TEST_F(PeerProcessTest, AnEventReportedWhileTheDiskIsSlowIsKeptAtTheEnd) {
  collector_.SetMode(CollectorMode::kResultFail);
  EXPECT_EQ(RunPeer(0, 0, 300, 1000, L"slow-disk"), 0u);
  std::vector<std::string> kept;
  for (const auto& row : Rows(DbPath())) kept.push_back(row.event_code);
  EXPECT_EQ(kept, (std::vector<std::string>{"peer_last_event", "peer_late_event"}));
}

TEST_F(PeerProcessTest, EventsReportedBeforeInitAreSentWithTheConfiguration) {
  collector_.SetMode(CollectorMode::kResultOk);
  EXPECT_EQ(RunPeer(2, 1, 1000, 1000), 0u);
  auto events = collector_.Events();
  ASSERT_EQ(events.size(), 3u) << collector_.last_error();
  int before = 0;
  for (const auto& e : events) {
    EXPECT_EQ(e.app_key, "PEERTESTAPPKEY01");
    EXPECT_FALSE(e.params.at("A100").empty());
    if (e.event_code == "peer_before_init") ++before;
  }
  EXPECT_EQ(before, 2);
  EXPECT_TRUE(Rows(DbPath()).empty());
}

}  // namespace
}  // namespace Vintor
