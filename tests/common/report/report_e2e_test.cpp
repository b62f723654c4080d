// The reporting layer over the real analytics SDK, delivering to the collector on loopback.
#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "analytics_sdk/report/sdk_settings.h"
#include "analytics_sdk/report/vintor_client.h"
#include "src/common/base/multi_inst.h"
#include "src/common/report/report_params.h"
#include "src/events/card_events.h"
#include "src/events/installer_events.h"
#include "tests/support/files.h"
#include "tests/support/scoped_machine.h"
#include "tools/devbackend/collector/analytics_collector.h"

namespace {

using test_support::ReadFile;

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
  ASSERT_TRUE(collector.WaitForEvents(3, std::chrono::seconds(20))) << collector.last_error();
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

}  // namespace
