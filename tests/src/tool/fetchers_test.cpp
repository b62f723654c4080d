/*
 * Tests for the backend fetchers: client-update info, app detail and app info, install source, and
 * the client environment record. Client update retries over libcurl and then tries WinHttp,
 * reporting failures as "qv_error" events. App detail keeps a memory cache and a stored copy in
 * Configs.db. FetcherTest resets the shared backend and installs a recording event sink. It resets
 * MultiInst, sets channel id 1234 and replaces the retry sleeper with one that records pause
 * lengths, so no test actually waits. Tests script the backend through WriteData files and fault
 * steps, then read requests back per route. This lets them check bodies, headers, signatures and
 * which client sent each request.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_util.h"
#include "src/common/base/retry_call.h"
#include "src/common/sqlite/config_table.h"
#include "src/global_config.h"
#include "src/tool/app_info_fetcher.h"
#include "src/tool/client_update_fetcher.h"
#include "src/tool/env_info.h"
#include "tests/common/webclient/network_test_env.h"
#include "tests/support/scoped_api_base.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/scoped_override.h"
#include "tests/support/sanitizers.h"

namespace {

using devbackend::FaultKind;
using devbackend::FaultStep;

// Routes used both to attach fault steps and to read back recorded requests.
constexpr const char* kUpdateRoute = "/v3/pral_client_update";
constexpr const char* kDetailRoute = "/v3/pral_get_app_detail";
constexpr const char* kSourceRoute = "/v3/zudavo_get_install_source";

class FetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net_test::ResetBackend();
    sink_ = net_test::InstallRecordingSink();
    MultiInst::GetInstance().ResetForTesting();
    MultiInst::GetInstance().Init(L"Playnook");
    // Pauses are recorded rather than slept, so a test can count them and check their length;
    // TearDown restores the real sleeper.
    base::SetSleeperForTesting([this](std::chrono::milliseconds d) { sleeps_.push_back(d.count()); });
    // Channel id 1234 is the supply_channel expected in request bodies unless the registry
    // overrides it.
    GlobalConfig::GetInstance().MutableOptionsForTesting().install_config.channel_id = 1234;
  }
  void TearDown() override { base::SetSleeperForTesting(nullptr); }

  // Only events recorded since the sink was last installed count, which is why some tests install
  // a fresh sink.
  std::vector<net_test::RecordedEvent> QvErrors() const { return sink_->Events("qv_error"); }

  test_support::ScopedMachine machine_;
  std::shared_ptr<net_test::RecordingSink> sink_;
  std::vector<long long> sleeps_;
};

// Wraps data in the success envelope with code 0.
nlohmann::json UpdateAnswer(nlohmann::json data) {
  return {{"code", 0}, {"data", std::move(data)}};
}

// A minimal answer that reads without error; tests change one field of a copy to make it fail.
nlohmann::json GoodData() {
  return {{"version", "5.2"},
          {"exp_id", "exp9"},
          {"components",
           {{{"size", 10}, {"type", 1}, {"name", "Engine"}, {"url", "http://h/e.7z"},
             {"md5", "abc"}, {"version", "5.2"}}}}};
}

TEST_F(FetcherTest, ClientUpdateFirstTrySucceeds) {
  net_test::WriteData("client_update.json", UpdateAnswer(GoodData()));
  const auto info = RequestClientUpdateInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->version, "5.2");
  EXPECT_EQ(info->exp_id, "exp9");
  ASSERT_EQ(info->components.size(), 1u);
  EXPECT_EQ(info->components[0].name, "Engine");
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_TRUE(QvErrors().empty());
  const auto requests = net_test::SharedBackend().Requests(kUpdateRoute);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].signature_ok);
  // Compact body with keys in byte order, and the request record's members.
  const nlohmann::json body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(requests[0].body, body.dump());
  EXPECT_EQ(body["scene"], 2);
  EXPECT_EQ(body["oem_type"], 0);
  EXPECT_EQ(body["supply_channel"], 1234);
  // The guid is sent as 32 characters.
  EXPECT_EQ(body["guid"].get<std::string>().size(), 32u);
  EXPECT_TRUE(body["env_info"].is_object());
}

TEST_F(FetcherTest, ClientUpdateRetriesThenWinHttp) {
  net_test::WriteData("client_update.json", UpdateAnswer(GoodData()));
  struct Case {
    int failures;
    std::size_t sleeps;
    bool winhttp_used;
  };
  // FaultStep takes kind, status, stall in ms, then a count. With 14 failures, 14 pauses of 2
  // seconds come before the 15th libcurl try succeeds. With 15 failures, libcurl's tries are used
  // up and after a 15th pause a 16th try goes through WinHttp.
  for (const Case c : {Case{14, 14, false}, Case{15, 15, true}}) {
    SCOPED_TRACE(c.failures);
    net_test::SharedBackend().ClearRequests();
    sleeps_.clear();
    net_test::SharedBackend().faults().Add(kUpdateRoute, FaultStep{FaultKind::kStatus, 503, 0, c.failures});
    const auto info = RequestClientUpdateInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(sleeps_.size(), c.sleeps);
    for (long long ms : sleeps_) EXPECT_EQ(ms, 2000);
    const auto requests = net_test::SharedBackend().Requests(kUpdateRoute);
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(c.failures + 1));
    // The installer's User-Agent marks the WinHttp request.
    EXPECT_EQ(requests.back().Header("User-Agent") == "PlaynookInstaller", c.winhttp_used);
    EXPECT_TRUE(requests.back().signature_ok);
  }
  EXPECT_TRUE(QvErrors().empty());
}

TEST_F(FetcherTest, ClientUpdateAllTriesFailReportsErrorOne) {
  // A count of -1 fails every request, so all 16 tries fail: 15 by libcurl and 1 by WinHttp.
  net_test::SharedBackend().faults().Add(kUpdateRoute, FaultStep{FaultKind::kStatus, 503, 0, -1});
  EXPECT_FALSE(RequestClientUpdateInfo().has_value());
  EXPECT_EQ(net_test::SharedBackend().Requests(kUpdateRoute).size(), 16u);
  const auto errors = QvErrors();
  ASSERT_EQ(errors.size(), 1u);
  const auto& p = errors[0].params;
  EXPECT_EQ(p.at("error_code"), "1");
  // Detail codes 0 and 2 carry the HTTP status seen by libcurl and WinHttp; 1 and 3 carry their
  // client error codes, 0 here because the transfers themselves worked.
  EXPECT_EQ(p.at("detail_code_0"), "503");
  EXPECT_EQ(p.at("detail_code_1"), "0");
  EXPECT_EQ(p.at("detail_code_2"), "503");
  EXPECT_EQ(p.at("detail_code_3"), "0");
  // Every transfer of both clients was monitored.
  EXPECT_EQ(sink_->Events("cgi_monitor").size(), 16u);
}

TEST_F(FetcherTest, ClientUpdateStopEndsEveryWait) {
  // Stopped in a pause between tries: no further try, no WinHttp, no error report.
  net_test::SharedBackend().faults().Add(kUpdateRoute, FaultStep{FaultKind::kStatus, 503, 0, -1});
  // Stopping at pause n leaves n tries. Pause 15 is the one before WinHttp, so no WinHttp request
  // is made.
  for (int pause : {1, 7, 15}) {
    SCOPED_TRACE(pause);
    net_test::SharedBackend().ClearRequests();
    sleeps_.clear();
    bool stop = false;
    base::SetSleeperForTesting([&](std::chrono::milliseconds d) {
      sleeps_.push_back(d.count());
      // The stop flag turns true only at the pause-th pause, so the stop check that follows it
      // ends the retries.
      stop = static_cast<int>(sleeps_.size()) == pause;
    });
    EXPECT_FALSE(RequestClientUpdateInfo([&] { return stop; }).has_value());
    const auto requests = net_test::SharedBackend().Requests(kUpdateRoute);
    EXPECT_EQ(requests.size(), static_cast<std::size_t>(pause));
    for (const auto& r : requests) EXPECT_NE(r.Header("User-Agent"), "PlaynookInstaller");
  }
  EXPECT_TRUE(QvErrors().empty());

  // Stopped while the backend holds the answer back: the post under way ends.
  net_test::SharedBackend().faults().Clear();
  // The backend withholds each answer for 20 seconds. The stop check answers true on its third
  // call, and the whole call must end within 10 seconds, so the check is polled while the post is
  // under way.
  net_test::SharedBackend().faults().Add(kUpdateRoute, FaultStep{FaultKind::kStall, 0, 20000, -1});
  int asked = 0;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(RequestClientUpdateInfo([&] { return ++asked > 2; }).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(QvErrors().empty());
  net_test::SharedBackend().faults().Clear();
}

// Each case reads as error 6 with detail code 0, because the transfer itself worked. A missing
// exp_id is allowed but a null one is not, and a size sent as text also fails.
TEST_F(FetcherTest, ClientUpdateUnreadableAnswersReportErrorSix) {
  nlohmann::json size_text = GoodData();
  size_text["components"][0]["size"] = "123";
  nlohmann::json exp_null = GoodData();
  exp_null["exp_id"] = nullptr;
  nlohmann::json exp_absent = GoodData();
  exp_absent.erase("exp_id");
  struct Case {
    const char* name;
    nlohmann::json answer;
    bool ok;
  };
  const Case cases[] = {
      {"empty object", nlohmann::json::object(), false},
      {"data empty", UpdateAnswer(nlohmann::json::object()), false},
      {"no components", UpdateAnswer({{"version", "1"}, {"components", nlohmann::json::array()}}), false},
      {"size as text", UpdateAnswer(size_text), false},
      {"exp_id null", UpdateAnswer(exp_null), false},
      {"top level array", nlohmann::json::array({1}), false},
      {"exp_id absent", UpdateAnswer(exp_absent), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_ = net_test::InstallRecordingSink();
    net_test::WriteData("client_update.json", c.answer);
    const auto info = RequestClientUpdateInfo();
    EXPECT_EQ(info.has_value(), c.ok);
    if (c.ok) {
      EXPECT_FALSE(info->exp_id.has_value());
      EXPECT_TRUE(QvErrors().empty());
    } else {
      const auto errors = QvErrors();
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].params.at("error_code"), "6");
      EXPECT_EQ(errors[0].params.at("detail_code_0"), "0");
    }
  }
  // Broken JSON with status 200 is a read failure, not retried.
  sink_ = net_test::InstallRecordingSink();
  net_test::SharedBackend().ClearRequests();
  net_test::SharedBackend().faults().Add(kUpdateRoute, FaultStep{FaultKind::kBrokenJson});
  EXPECT_FALSE(RequestClientUpdateInfo().has_value());
  EXPECT_EQ(net_test::SharedBackend().Requests(kUpdateRoute).size(), 1u);
  ASSERT_EQ(QvErrors().size(), 1u);
  EXPECT_EQ(QvErrors()[0].params.at("error_code"), "6");
}

TEST_F(FetcherTest, ClientUpdateChannelOverride) {
  net_test::WriteData("client_update.json", UpdateAnswer(GoodData()));
  // InstallChannelId under the main component key can replace the configured 1234.
  const std::wstring key = MultiInst::GetInstance().GetRegistryKey(kComponentMain);
  struct Case {
    std::optional<std::uint64_t> install_channel_id;
    std::uint32_t expected;
  };
  // An absent value and 2000 both keep 1234, while 0 and 77 are sent as written. Values written in
  // the registry stay there for the following cases.
  for (const Case c : {Case{std::nullopt, 1234}, Case{2000, 1234}, Case{0, 0}, Case{77, 77}}) {
    if (c.install_channel_id) {
      ASSERT_TRUE(base::RegWriteQword(base::kHkeyLocalMachine, key, L"InstallChannelId",
                                      *c.install_channel_id));
    }
    net_test::SharedBackend().ClearRequests();
    ASSERT_TRUE(RequestClientUpdateInfo().has_value());
    const auto requests = net_test::SharedBackend().Requests(kUpdateRoute);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(requests[0].body)["supply_channel"], c.expected);
  }
}

class AppDetailTest : public FetcherTest {
 protected:
  void SetUp() override {
    FetcherTest::SetUp();
    // The memory cache is cleared so each test starts by asking the backend.
    ClearAppDetailCacheForTesting();
  }
  // The stored copy in the real Configs.db of this machine.
  std::optional<std::string> Stored(const std::string& pkg) {
    config_table::ConfigTable table(config_table::GetConfigsDbPath());
    auto record = table.Get(AppDetailStoreKey(pkg));
    if (!record) return std::nullopt;
    EXPECT_FALSE(record->encrypt);
    return record->value;
  }
  void Store(const std::string& pkg, const std::string& value) {
    config_table::ConfigTable table(config_table::GetConfigsDbPath());
    config_table::ConfigRecord record;
    record.key = AppDetailStoreKey(pkg);
    record.value = value;
    ASSERT_TRUE(table.Set(record));
  }
};

// No developer member, so the optional field stays absent.
nlohmann::json Detail(const std::string& pkg) {
  return {{"pkg_name", pkg}, {"app_name", "Demo"}, {"icon", "i"}, {"downloader_icon", "d"},
          {"game_type", 3}, {"size", "1GB"}};
}

TEST_F(AppDetailTest, FetchesCachesAndStores) {
  // An empty package name gives no result and sends no request.
  EXPECT_FALSE(GetAppDetail("").has_value());
  EXPECT_TRUE(net_test::SharedBackend().Requests(kDetailRoute).empty());

  net_test::WriteData("app_detail.json", {{"com.a", Detail("com.a")}});
  const auto first = GetAppDetail("com.a");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->app_name, "Demo");
  EXPECT_EQ(first->game_type, 3);
  EXPECT_FALSE(first->developer.has_value());
  EXPECT_EQ(first->size, "1GB");
  // Stored without the absent optional member.
  ASSERT_TRUE(Stored("com.a").has_value());
  // The stored text equals Detail's dump, so the absent developer is left out, not written as
  // null.
  EXPECT_EQ(*Stored("com.a"), nlohmann::json(Detail("com.a")).dump());
  EXPECT_EQ(AppDetailStoreKey("com.a"), "cobblet.com.a.fetcher.cache.app_detail");

  // A second call is answered from memory, even with the backend down.
  net_test::SharedBackend().faults().Add(kDetailRoute, FaultStep{FaultKind::kStatus, 503, 0, -1});
  EXPECT_EQ(GetAppDetail("com.a")->app_name, "Demo");
  EXPECT_EQ(net_test::SharedBackend().Requests(kDetailRoute).size(), 1u);
}

TEST_F(AppDetailTest, StoredCopyOnlyAfterASuccessfulTransfer) {
  nlohmann::json stored = Detail("com.b");
  stored["app_name"] = "Stored";
  Store("com.b", stored.dump());

  // Network down: empty, the stored copy is not consulted.
  net_test::SharedBackend().faults().Add(kDetailRoute, FaultStep{FaultKind::kStatus, 503});
  EXPECT_FALSE(GetAppDetail("com.b").has_value());
  // The answer lacks the package: the stored copy.
  EXPECT_EQ(GetAppDetail("com.b")->app_name, "Stored");
  // ... which is not put into the memory cache.
  net_test::WriteData("app_detail.json", {{"com.b", Detail("com.b")}});
  // The stored copy was not cached in memory, so this call asks the backend again and gets the new
  // answer.
  EXPECT_EQ(GetAppDetail("com.b")->app_name, "Demo");
  // A developer of null fails the read: no stored copy for com.c gives empty.
  nlohmann::json bad = Detail("com.c");
  // A null developer fails the read, and with nothing stored for com.c the result is empty.
  bad["developer"] = nullptr;
  net_test::WriteData("app_detail.json", {{"com.c", bad}});
  EXPECT_FALSE(GetAppDetail("com.c").has_value());
}

TEST_F(AppDetailTest, RequestAppInfoReturnsDataWhenCodeIsZero) {
  net_test::WriteData("app_detail.json", {{"com.a", Detail("com.a")}});
  const auto text = RequestAppInfo("com.a");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(nlohmann::json::parse(*text)["apps"]["com.a"]["app_name"], "Demo");
  // Unknown package: code 0 with empty apps.
  EXPECT_EQ(RequestAppInfo("").value_or("x"), "{\"apps\":{}}");
  const auto requests = net_test::SharedBackend().Requests(kDetailRoute);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(requests[1].body)["pkg_name"], "");
  // A failed libcurl try is followed by one WinHttp try.
  net_test::SharedBackend().faults().Add(kDetailRoute, FaultStep{FaultKind::kStatus, 500});
  EXPECT_TRUE(RequestAppInfo("com.a").has_value());
  EXPECT_EQ(net_test::SharedBackend().Requests(kDetailRoute).back().Header("User-Agent"),
            "PlaynookInstaller");
  // Both fail: empty.
  net_test::SharedBackend().faults().Add(kDetailRoute, FaultStep{FaultKind::kStatus, 500, 0, 2});
  EXPECT_FALSE(RequestAppInfo("com.a").has_value());
}

TEST_F(FetcherTest, InstallSourceBodyIsJsonWhateverTheId) {
  // The "*" entry answers any id not listed. The id with a quote and a backslash must survive JSON
  // escaping in the body.
  net_test::WriteData("install_source.json",
                      {{"Setup \"x\\y", {{"channel_id", 7}}}, {"*", {{"channel_id", 9}}}});
  EXPECT_EQ(RequestInstallSource("Setup \"x\\y"), "{\"channel_id\":7}");
  EXPECT_EQ(RequestInstallSource("other"), "{\"channel_id\":9}");
  const auto requests = net_test::SharedBackend().Requests(kSourceRoute);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(requests[0].body)["source_id"], "Setup \"x\\y");
  EXPECT_EQ(requests[0].Header("Zuz-Access-Businessid"), "pc_kivo");
  EXPECT_TRUE(requests[0].signature_ok);
}

TEST_F(FetcherTest, InstallSourceFailureGivesEmptyTextAndStdoutDiagnostic) {
  net_test::SharedBackend().faults().Add(kSourceRoute, FaultStep{FaultKind::kStatus, 500});
  testing::internal::CaptureStdout();
  EXPECT_EQ(RequestInstallSource("abc"), "");
  const std::string out = testing::internal::GetCapturedStdout();
  // On failure the route followed by the request body is printed to stdout.
  EXPECT_NE(out.find("/v3/zudavo_get_install_source{\"source_id\":\"abc\"}"), std::string::npos);
}

TEST_F(FetcherTest, ConfigurationReadsTheInstallSourceFromTheBackend) {
  // Keyed by this program's file stem.
  net_test::WriteData("install_source.json",
                      {{"installer_tools_test", {{"channel_id", 42}, {"app_id", "com.k"}}},
                       {"*", {{"channel_id", 9}}}});
  // InstallBackendHooks sets request_install_source; it is cleared after reading so later
  // configurations do not call the backend.
  InstallBackendHooks();
  GlobalConfig config({L"C:\\installer_tools_test.exe"});
  config.ReadInstallConfig();
  GlobalConfig::Hooks().request_install_source = nullptr;
  // The source id is the stem of the program path given to GlobalConfig. The stored text is
  // compact, with keys in byte order.
  EXPECT_EQ(config.options().install_source_text, "{\"app_id\":\"com.k\",\"channel_id\":42}");
  const auto requests = net_test::SharedBackend().Requests(kSourceRoute);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(requests[0].body)["source_id"], "installer_tools_test");
}

// A peer that trickles the install source, 2 bytes a second: the request ends at its bound
// (shortened here) with an empty text, and the configuration goes on as without an answer.
TEST_F(FetcherTest, InstallSourceThatTricklesEndsAtItsBound) {
  const std::string answer = R"({"source":"{\"app_id\":\"com.trickled\",\"channel_id\":5}"})";
  net_test::LocalServer peer;
  peer.server().Post(kSourceRoute, [&answer](const httplib::Request&, httplib::Response& res) {
    // One byte every 500 ms is 2 bytes a second; the full answer would take well over the
    // shortened bound.
    res.set_chunked_content_provider("application/json", [&answer](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= answer.size()) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      return sink.write(answer.data() + offset, 1);
    });
  });
  peer.Start();
  // The bound drops to 1000 ms for this test and goes back to kInstallSourceTimeoutMs when the
  // override ends.
  const test_support::ScopedOverride<int> bound(SetInstallSourceTimeoutForTesting, 1000, kInstallSourceTimeoutMs);

  // Without an answer from the backend.
  GlobalConfig::Hooks().request_install_source = nullptr;
  GlobalConfig without_backend({L"C:\\installer_tools_test.exe"});
  without_backend.ReadInstallConfig();

  // Requests go to the local trickling peer while api_base lives.
  const test_support::ScopedApiBase api_base(peer.base());
  testing::internal::CaptureStdout();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(RequestInstallSource("abc"), "");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_NE(testing::internal::GetCapturedStdout().find(kSourceRoute), std::string::npos);
  // The call must end near the 1-second bound: not before 900 ms, and well under the full trickle
  // time.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));

  InstallBackendHooks();
  GlobalConfig config({L"C:\\installer_tools_test.exe"});
  testing::internal::CaptureStdout();
  started = std::chrono::steady_clock::now();
  config.ReadInstallConfig();
  took = std::chrono::steady_clock::now() - started;
  testing::internal::GetCapturedStdout();
  GlobalConfig::Hooks().request_install_source = nullptr;
  EXPECT_LT(took, std::chrono::seconds(5));
  // After the timeout the configuration falls back to the same non-empty text as without a
  // backend.
  EXPECT_FALSE(config.options().install_source_text.empty());
  EXPECT_EQ(config.options().install_source_text, without_backend.options().install_source_text);
}

// Every backend request against hostile answers: each gives its empty result (the component list
// its error event), within bounds of memory and time, and none crashes or hangs.
TEST_F(FetcherTest, EveryRequestSurvivesHostileAnswers) {
  net_test::WriteData("client_update.json", UpdateAnswer(GoodData()));
  net_test::WriteData("app_detail.json", {{"com.a", Detail("com.a")}});
  const struct {
    const char* what;
    FaultKind kind;
    std::int64_t size;
    const char* update_error;  // the component list's "qv_error" code and its libcurl and WinHttp error codes
    const char* curl_error;
    const char* winhttp_error;
  } answers[] = {
      {"a body nested 100,000 deep", FaultKind::kDeepBody, 100000, "6", "0", "0"},
      {"a body that does not end (stops at 256 MiB)", FaultKind::kEndlessBody, 256 << 20, "1", "23", "223"},
      {"a charset 60,000 characters long", FaultKind::kLongHeader, 60000, "1", "23", "12183"},
  };
  const struct {
    const char* what;
    const char* route;
    std::function<bool()> empty_result;
  } requests[] = {
      {"component list", kUpdateRoute, [] { return !RequestClientUpdateInfo().has_value(); }},
      {"app information", kDetailRoute, [] { return !RequestAppInfo("com.a").has_value(); }},
      {"app detail", kDetailRoute, [] { return !GetAppDetail("com.a").has_value(); }},
      {"install source", kSourceRoute, [] { return RequestInstallSource("abc").empty(); }},
  };
  for (const auto& answer : answers) {
    for (const auto& request : requests) {
      SCOPED_TRACE(std::string(answer.what) + ", " + request.what);
      // A fresh sink and an empty memory cache for each pair keep error counts per pair and stop
      // app detail from answering from memory.
      sink_ = net_test::InstallRecordingSink();
      ClearAppDetailCacheForTesting();
      FaultStep step{answer.kind};
      step.size = answer.size;
      // A count of -1 makes every try, including WinHttp, get the hostile answer.
      step.times = -1;
      net_test::SharedBackend().faults().Add(request.route, step);
      const std::uint64_t peak_before = net_test::PeakRssBytes();
      const auto started = std::chrono::steady_clock::now();
      testing::internal::CaptureStdout();  // the install source's diagnostic
      EXPECT_TRUE(request.empty_result());
      testing::internal::GetCapturedStdout();
      // Faults are cleared before the checks, so an assertion that returns early cannot leave them
      // for the next pair.
      net_test::SharedBackend().faults().Clear();
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
      // Peak resident size must grow by less than 64 MiB even though a body may run to 256 MiB;
      // the check applies only where resident size is meaningful.
      if (test_support::kResidentSizeIsMeaningful) {
        EXPECT_LT(net_test::PeakRssBytes() - peak_before, 64u << 20);
      }
      if (request.route == kUpdateRoute) {
        const auto errors = QvErrors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].params.at("error_code"), answer.update_error);
        EXPECT_EQ(errors[0].params.at("detail_code_1"), answer.curl_error);
        EXPECT_EQ(errors[0].params.at("detail_code_3"), answer.winhttp_error);
      }
    }
  }
}

}  // namespace

namespace {

// A default ClientEnvironment serialises to exactly 30 members, with -1, -2, 1 and "" defaults and
// unsigned or integer number kinds.
TEST(EnvInfoTest, ThirtyMembersWithTheirKinds) {
  const nlohmann::json j = ClientEnvironment{};
  ASSERT_EQ(j.size(), 30u);
  EXPECT_EQ(j["client_type"], -1);
  EXPECT_EQ(j["vt_state"], -2);
  EXPECT_EQ(j["hyperv_state"], -2);
  EXPECT_EQ(j["is_support_hyperv"], 1);
  EXPECT_TRUE(j["max_disk_size"].is_number_unsigned());
  EXPECT_TRUE(j["kivo_open_time"].is_number_unsigned());
  EXPECT_TRUE(j["cpu_core_number"].is_number_integer());
  EXPECT_EQ(j["system_version"], "");
}

TEST_F(FetcherTest, RequestThatCannotBeSerialisedIsNotSent) {
  ClientEnvironmentSources sources;
  // nlohmann::json throws when dumping a string that is not UTF-8, so the body cannot be built.
  sources.channel_mirel_id = [] { return std::string("\xff\xfe"); };  // not UTF-8
  SetClientEnvironmentSources(sources);
  const auto info = RequestClientUpdateInfo();
  // Sources are restored before the checks so a failing assertion cannot leave the bad source for
  // later tests.
  SetClientEnvironmentSources({});
  EXPECT_FALSE(info.has_value());
  EXPECT_TRUE(net_test::SharedBackend().Requests(kUpdateRoute).empty());
  const auto errors = QvErrors();
  ASSERT_EQ(errors.size(), 1u);
  // Error 104 is reported and no request reaches the backend.
  EXPECT_EQ(errors[0].params.at("error_code"), "104");
}

}  // namespace
