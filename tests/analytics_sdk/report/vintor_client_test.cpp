/*
 * Tests the client's device id, its common parameters and the parameter map built for each event,
 * all against one SDK started once for the whole test binary. MachineEnvironment sets up a scoped
 * machine, test keys and an unreachable endpoint, then initialises the SDK without storage. Client
 * makes PrepareParams callable from the tests. Common params set in one test remain for later
 * tests, and the counters live in ini files under the roaming folder, so the cache is cleared
 * before tests that read them.
 */
#include "analytics_sdk/report/vintor_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "analytics_sdk/report/event_params.h"
#include "analytics_sdk/report/sdk_settings.h"
#include "analytics_sdk/report/utils/ini_cache.h"
#include "analytics_sdk/report/utils/ini_file.h"
#include "analytics_sdk/report/utils/path_util.h"
#include "platform/machine/known_folders.h"
#include "tests/analytics_sdk/report/sdk_test_support.h"
#include "tests/support/files.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/wait_for.h"

namespace {

// The config ini file is named after this key, as the counter test checks.
constexpr char kAppKey[] = "CLIENTTESTKEY001";

// One machine for the whole binary: the device id and the ini paths are made once per process.
class MachineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    machine_ = std::make_unique<test_support::ScopedMachine>();
    sdk_test::UseTestKeys();
    Vintor::SetAnalyticsEndpoint({"127.0.0.1", 1});  // nothing is sent in these tests
    VintorConfig config;
    config.app_key = kAppKey;
    config.use_storage = false;
    config.stop_wait_ms = 0;
    VintorClient::InitSDK(config);
  }
  // The SDK is uninitialised before the machine is released, because the SDK's files live on that
  // machine.
  void TearDown() override {
    VintorClient::UninitSDK();
    machine_.reset();
  }

 private:
  std::unique_ptr<test_support::ScopedMachine> machine_;
};
// Registering through a namespace-scope constant adds the environment during static
// initialisation, before the tests run; gtest takes ownership of the pointer.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new MachineEnvironment);

class Client : public VintorClient {
 public:
  using VintorClient::PrepareParams;
};

// Builds a path under the machine's roaming app data folder.
std::wstring RoamingFile(const std::wstring& relative) {
  return platform::machine::GetKnownFolder(platform::machine::KnownFolder::kRoamingAppData) + L"\\" + relative;
}

TEST(VintorClientTest, DeviceIdIsStableLowerHexAndStored) {
  // The id is 32 lowercase hex digits, and every call returns the same object. It is also stored
  // as config1 in a file under the roaming folder.
  const std::string& id = VintorClient::VintorDeviceId();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_EQ(&VintorClient::VintorDeviceId(), &id);
  EXPECT_TRUE(std::filesystem::exists(Vintor::utils::NativePath(RoamingFile(L"Morvane\\vintor\\GlobalMgr.db"))));
  std::string file = test_support::ReadFile(Vintor::utils::NativePath(RoamingFile(L"Morvane\\vintor\\GlobalMgr.db")).string());
  EXPECT_NE(file.find("config1=" + id), std::string::npos) << file;
}

TEST(VintorClientTest, CommonParamsKeepEntriesAndAddTheDeviceId) {
  // A second call adds to the map instead of replacing it. Values are converted to UTF-8, and the
  // device id appears under A3.
  VintorClient::set_common_params({{"c1", "\xD6\xD0"}});
  VintorClient::set_common_params({{"c2", "x"}});
  const auto& common = VintorClient::common_params();
  EXPECT_EQ(common.at("c1"), "\xE4\xB8\xAD");
  EXPECT_EQ(common.at("c2"), "x");
  EXPECT_EQ(common.at("A3"), VintorClient::VintorDeviceId());
  // A caller may replace A3 in the common params, but PrepareParams puts the SDK's id back into
  // the event.
  VintorClient::set_common_params({{"A3", "given"}});
  EXPECT_EQ(VintorClient::common_params().at("A3"), "given");
  auto params = Client::PrepareParams("ev", {}, 1);
  EXPECT_EQ(params.at("A3"), VintorClient::VintorDeviceId()) << "the event always carries the SDK's id";
}

TEST(VintorClientTest, PrecedenceOfParameterSources) {
  // Common params win over caller params with the same key, but seq is set by the SDK even when a
  // common param gives it.
  VintorClient::set_common_params({{"seq", "common"}, {"shared", "common"}});
  VintorClient::set_common_param_getters({{"platform", [] { return std::string("getter"); }},
                                          {"g", [] { return std::string("\xD6\xD0"); }}});
  // Getter results and caller values are converted like common values, while keys pass through
  // unchanged.
  auto params = Client::PrepareParams("code", {{"shared", "caller"}, {"mine", "\xD6\xD0\xCE\xC4"}, {"\xD6\xD0", "k"}}, 1700000000000LL);
  EXPECT_EQ(params.at("shared"), "common");
  EXPECT_NE(params.at("seq"), "common");
  EXPECT_EQ(params.at("platform"), "getter");
  EXPECT_EQ(params.at("g"), "\xE4\xB8\xAD");
  EXPECT_EQ(params.at("mine"), "\xE4\xB8\xAD\xE6\x96\x87");
  EXPECT_EQ(params.at("\xD6\xD0"), "k") << "keys are never converted";
  EXPECT_EQ(params.at("event_time"), "1700000000000");
  // The timestamp passed in appears as decimal text under both event_time and A34.
  EXPECT_EQ(params.at("A34"), "1700000000000");
  EXPECT_EQ(params.at("event_code"), "code");
  EXPECT_EQ(params.at("log_version"), "1.1.2.3");
  EXPECT_EQ(params.at("report_count"), "0");
  EXPECT_EQ(params.at("A99"), "Y");
  // A50 repeats the device id carried in A3.
  EXPECT_EQ(params.at("A50"), params.at("A3"));
  // A67 holds the same text that the counter test below uses as its ini section name.
  EXPECT_EQ(params.at("A67"), "sdk_client_test");
  EXPECT_TRUE(std::regex_match(params.at("log_id"),
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  // Only the getters are cleared; the common params set here remain for later tests.
  VintorClient::set_common_param_getters({});
}

TEST(VintorClientTest, SequenceAndLogIdCounters) {
  auto& cache = Vintor::utils::IniCache::GetInstance();
  const std::wstring ini = Vintor::GetVintorConfigIniPath();
  ASSERT_EQ(ini, RoamingFile(L"Morvane\\VintorConfig\\CLIENTTESTKEY001.ini"));
  // The cache is cleared so the counter is read from the file again.
  cache.ClearForTesting();
  // Starting the stored logid at 41 means the next three events take 42, 43 and 44, both in the
  // file and in A100.
  ASSERT_TRUE(Vintor::utils::WriteProfileString(ini, L"sdk_client_test", L"logid", L"41"));
  // Every event writes the counter at once.
  const auto stored = [&] { return Vintor::utils::ReadProfileString(ini, L"sdk_client_test", L"logid", L""); };
  auto a = Client::PrepareParams("e", {}, 1);
  EXPECT_EQ(stored(), L"42");
  auto b = Client::PrepareParams("e", {}, 1);
  EXPECT_EQ(stored(), L"43");
  auto c = Client::PrepareParams("e", {}, 1);
  EXPECT_EQ(stored(), L"44");
  EXPECT_EQ(a.at("A100"), "42");
  EXPECT_EQ(b.at("A100"), "43");
  EXPECT_EQ(c.at("A100"), "44");
  // seq also rises by one per event, starting from whatever value it already had.
  EXPECT_EQ(std::stoll(b.at("seq")), std::stoll(a.at("seq")) + 1);
  EXPECT_EQ(std::stoll(c.at("seq")), std::stoll(a.at("seq")) + 2);
}

TEST(VintorClientTest, SeqTimeDefaultsToZeroAndIsWrittenBack) {
  auto& cache = Vintor::utils::IniCache::GetInstance();
  cache.ClearForTesting();
  const std::wstring qv = Vintor::GetQvConfigIniPath();
  // With the file gone, A88 takes the default 0, and after another event the file holds
  // timestamp=0.
  std::filesystem::remove(Vintor::utils::NativePath(qv));
  auto first = Client::PrepareParams("e", {}, 1);
  EXPECT_EQ(first.at("A88"), "0");
  Client::PrepareParams("e", {}, 1);
  EXPECT_EQ(Vintor::utils::ReadProfileString(qv, L"seq_time", L"timestamp", L"missing"), L"0");
}

}  // namespace
