/*
 * Checks that each installer report builder sends its event name with exactly the expected
 * parameters: its own values plus a common block taken from the options. SetUpTestSuite fills
 * those options and the experiment id once for the whole suite, and Common() writes out the block
 * they should produce. Each test gets a fresh RecordingSdk and a Reporter reset with no worker
 * thread. Events are therefore delivered at once and in order, and Last() is the event just sent.
 * A further test routes lower-layer reports through the sinks into the same facade.
 */
#include "src/events/installer_events.h"

#include <memory>

#include <gtest/gtest.h>

#include "src/common/base/multi_inst.h"
#include "src/common/base/report_sink.h"
#include "src/common/webclient/error_report.h"
#include "src/events/event_sinks.h"
#include "src/global_config.h"
#include "tests/common/report/recording_sdk.h"
#include "tests/support/scoped_machine.h"

namespace {

using cobblet_report::Reporter;

class EventsTest : public testing::Test {
 protected:
  // Runs once for the suite: the machine is created on the heap so it lives across all tests, and
  // MultiInst is reset before Init so an earlier state cannot carry over.
  static void SetUpTestSuite() {
    machine_ = new test_support::ScopedMachine;
    MultiInst::GetInstance().ResetForTesting();
    MultiInst::GetInstance().Init(L"Playnook");
    InstallerOptions& c = GlobalConfig::GetInstance().MutableOptionsForTesting();
    c.install_config.app_id = "com.example.game";
    c.install_config.app_type = 2;
    c.install_config.channel_id = 18000000001ull;
    c.install_config.build_id = 77;
    c.sdk_product = "sdkprod";
    // engine_type -1 shows up in the common block as "4294967295", its unsigned 32-bit value.
    c.engine_type = -1;
    c.from = 12;
    c.use_outer_resource = true;
    // These two flags give is_relate_engine 1 and is_show_progress 1, while is_request_envtest
    // stays 0.
    c.flags = kFlagRelateEngine | kFlagShowProgress;
    GlobalConfig::GetInstance().session().SetExpId("exp-9");
  }
  // Undoes SetUpTestSuite: MultiInst is reset first, then the machine is deleted.
  static void TearDownTestSuite() {
    MultiInst::GetInstance().ResetForTesting();
    delete machine_;
  }
  // A new recorder per test means Events() holds only this test's events.
  void SetUp() override {
    sdk_ = std::make_shared<RecordingSdk>();
    Reporter::SetSdkForTesting(sdk_);
    Reporter::Instance().ResetForTesting();  // no worker: events arrive at once, in order
  }
  // Detaches the recorder so the Reporter holds no pointer to it after the test.
  void TearDown() override { Reporter::SetSdkForTesting(nullptr); }

  // Returns a copy of the newest event; call it only after at least one event has been sent.
  RecordedEvent Last() { return sdk_->Events().back(); }

  // installer_version and from_source are read from the live configuration; every other value is
  // fixed by what SetUpTestSuite set, plus literal defaults such as disk_strategy -1 and
  // brand_code 0.
  static EventParams Common() {
    return {{"appid", "com.example.game"},  {"apptype", "2"},
            {"channel_id", "18000000001"},  {"build_id", "77"},
            {"installer_version", GlobalConfig::GetInstallerVersion()},
            {"from_source", GlobalConfig::GetInstance().options().install_source_copy},
            {"new_install", "1"},            {"exp_id", "exp-9"},
            {"sdk_product", "sdkprod"},      {"engine_type", "4294967295"},
            {"brand_code", "0"},             {"disk_strategy", "-1"},
            {"is_relate_engine", "1"},       {"is_request_envtest", "0"},
            {"is_show_progress", "1"},       {"from", "12"},
            {"is_update", "1"}};
  }
  // emplace never overwrites, so when a builder's own key also appears in Common, the common value
  // is the one expected.
  static EventParams With(EventParams own) {
    EventParams all = Common();
    for (auto& [k, v] : own) all.emplace(k, v);
    return all;
  }

  static test_support::ScopedMachine* machine_;
  std::shared_ptr<RecordingSdk> sdk_;
};
test_support::ScopedMachine* EventsTest::machine_ = nullptr;

// The send members are plain function pointers, which works because none of the lambdas captures
// anything.
TEST_F(EventsTest, GoldenMapsPerBuilder) {
  struct Case {
    const char* event;
    void (*send)();
    EventParams own;
  } cases[] = {
      {"installer_stage", [] { ReportStage(kStageComponentInstall, false, 1, 1234, 5); },
       {{"state", "3"}, {"begin", "0"}, {"type", "1"}, {"duration", "1234"}, {"error_code", "5"}}},
      {"installer_stage", [] { ReportStage(kStageInstallerProcess, true, 0, 0, 0); },
       {{"state", "0"}, {"begin", "1"}, {"type", "0"}, {"duration", "0"}, {"error_code", "0"}}},
      {"installer_download_complete", [] { ReportDownloadComplete(2, 9876543210LL); },
       {{"error_code", "2"}, {"duration_time", "9876543210"}}},
      {"installer_install_complete", [] { ReportInstallComplete(107, 0); },
       {{"error_code", "107"}, {"duration_time", "0"}}},
      {"installer_launch_store", [] { ReportLaunchStore(true, "playnook://app/x"); },
       {{"result", "1"}, {"protocol", "playnook://app/x"}}},
      {"install_to_disk_event", [] { ReportInstallToDisk("D:/", true, false, true, "pkg", "512110190592"); },
       {{"drive_letter", "D:/"},
        {"is_ssd", "1"},
        {"is_current_disk_content_sufficient", "0"},
        {"is_recommended_drive_letter", "1"},
        {"pkgname", "pkg"},
        {"drive_current_storage", "512110190592"}}},
      {"qv_error", [] { ErrorDetail d; d.error_code = 1; ReportError(d); },
       {{"error_code", "1"},
        {"detail_code_0", "0"},
        {"detail_code_1", "0"},
        {"detail_code_2", "0"},
        {"detail_code_3", "0"},
        {"error_message", ""},
        {"error_message_1", ""},
        {"error_message_2", ""}}},
      {"qv_error",
       [] {
         // A detail left at its defaults reports four zero detail codes and three empty messages,
         // as the case before this one expects.
         ErrorDetail d;
         d.error_code = 7;
         d.detail_code[0] = 1;
         d.detail_code[1] = -1;
         d.error_message[0] = "http://x/a.7z";
         d.error_message[1] = "ABC";
         ReportError(d);
       },
       {{"error_code", "7"},
        {"detail_code_0", "1"},
        {"detail_code_1", "-1"},
        {"detail_code_2", "0"},
        {"detail_code_3", "0"},
        {"error_message", "http://x/a.7z"},
        {"error_message_1", "ABC"},
        {"error_message_2", ""}}},
      {"installer_request_start", [] { ReportCommonEvent("installer_request_start"); }, {}},
  };
  for (const auto& c : cases) {
    // Labels any failure with the event name; the cases that share a name have the same label.
    SCOPED_TRACE(c.event);
    c.send();
    RecordedEvent e = Last();
    EXPECT_EQ(e.name, c.event);
    // Compares the whole map, so any extra or missing parameter fails the case.
    EXPECT_EQ(e.params, With(c.own));
  }
}

TEST_F(EventsTest, DiskConfirmTakesTheCommonDiskStrategy) {
  EventParams p = {{"disk_type", "1"}, {"disk_id", "D"}, {"disk_strategy", "3"}, {"disk_free_size", "90000"}};
  // The builder completes the caller's map in place: the common block is added, and its
  // disk_strategy -1 replaces the 3 given here.
  ReportDiskConfirm(p);
  RecordedEvent e = Last();
  EXPECT_EQ(e.name, "installer_disk_confirm");
  EXPECT_EQ(e.params.at("disk_strategy"), "-1");
  EXPECT_EQ(e.params.at("disk_id"), "D");
  EXPECT_EQ(e.params, p);  // completed in place
}

TEST_F(EventsTest, LowerLayerEventsReachTheFacade) {
  // Connects the lower-layer report hooks to the facade, so events from base and web_client reach
  // the recorder.
  InstallEventSinks();
  base::ReportEvent("operate_database", {{"scene", "open"}, {"code", "5"}});
  RecordedEvent db = Last();
  EXPECT_EQ(db.name, "operate_database");
  // Events from base::ReportEvent pass through unchanged, with no common block.
  EXPECT_EQ(db.params, (EventParams{{"scene", "open"}, {"code", "5"}}));  // no common block
  web_client::ErrorDetail detail;
  detail.error_code = 1;
  detail.detail_code[0] = 502;
  // The web-client error goes through the qv_error path and gains the common block, unlike the
  // base event above.
  web_client::ReportQvError(detail);
  RecordedEvent err = Last();
  EXPECT_EQ(err.name, "qv_error");
  EXPECT_EQ(err.params.at("detail_code_0"), "502");
  EXPECT_EQ(err.params.at("appid"), "com.example.game");  // the common block is added
  // Removes the sink so that later code's base events reach no facade.
  base::SetEventSink(nullptr);
}

TEST(InstallingMark, Name) { EXPECT_EQ(GetInstallingMarkName(), "CobbletInstaller.exe_is_installing"); }

}  // namespace
