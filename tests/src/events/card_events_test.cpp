/*
 * Checks the card events that the installer's install pages send through the reporting facade, as
 * a RecordingSdk records them. Each test calls one card builder and compares the recorded events,
 * either as Trace lines of the form "event card/element key=value" or by their parameter maps.
 * GlobalConfig is a process-wide singleton, so SetUp zeroes install_ui and exit_code before each
 * test. Tests that change other session or install fields put them back at the end, so later tests
 * see the defaults.
 */
#include "src/events/card_events.h"

#include <memory>

#include <gtest/gtest.h>

#include "src/common/base/multi_inst.h"
#include "src/events/installer_events.h"
#include "src/global_config.h"
#include "tests/common/report/recording_sdk.h"
#include "tests/support/scoped_machine.h"

namespace {

using cobblet_report::Reporter;

// The members are built in declaration order: machine_, then product_, then the sdk_ reference,
// which binds to product_.sdk only after product_ exists.
class CardTest : public testing::Test {
 protected:
  // Resets the singleton fields that other tests change, so each test starts on the legacy page
  // (install_ui 0) with no error code.
  void SetUp() override {
    GlobalConfig::GetInstance().MutableOptionsForTesting().install_ui = 0;
    GlobalConfig::GetInstance().session().exit_code = 0;
  }
  // Lists the recorded events as one line each, adding only the named extra parameters to each
  // line.
  std::vector<std::string> Trace(const std::vector<std::string>& extras = {}) { return sdk_->Trace(extras); }
  test_support::ScopedMachine machine_;
  RecordedProduct product_;
  const std::shared_ptr<RecordingSdk>& sdk_ = product_.sdk;
};

TEST_F(CardTest, StartCardImpressions) {
  GlobalConfig::GetInstance().session().authorize_selected = true;
  ReportInstallStartCardImpression(true, true);
  // The start card reports its six elements in this fixed order, and the arguments given here
  // yield legacy=1 on each of them.
  EXPECT_EQ(Trace({"legacy", "setup"}),
            (std::vector<std::string>{
                "qv_imp install_start_card/close_btn legacy=1",
                "qv_imp install_start_card/mini_btn legacy=1",
                "qv_imp install_start_card/install_btn legacy=1",
                "qv_imp install_start_card/authorize_option legacy=1 setup=enable",
                "qv_imp install_start_card/terms_label legacy=1",
                "qv_imp install_start_card/expand_btn legacy=1",
            }));
  // On the legacy page every impression carries page_id popup_install and the common parameter
  // block, shown here by appid.
  for (const auto& e : sdk_->Events()) {
    EXPECT_EQ(e.params.at("page_id"), "popup_install");
    EXPECT_EQ(e.params.count("appid"), 1u);  // the common block
  }
  GlobalConfig::GetInstance().session().authorize_selected = false;
}

TEST_F(CardTest, InstallingCardEndCarriesErrorAndDuration) {
  GlobalConfig::GetInstance().session().exit_code = 5;
  // install_start_time is held in nanoseconds: the steady-clock milliseconds two seconds back,
  // times 1,000,000, so the end events should report a duration of at least 2000.
  GlobalConfig::GetInstance().session().install_start_time = (SteadyMillis() - 2000) * 1000000;
  ReportInstallingCardImpression(true);
  // Impressions carry neither the error code nor the duration; only the end events below add them.
  for (const auto& e : sdk_->Events()) {
    EXPECT_EQ(e.params.count("error_code"), 0u);
    EXPECT_EQ(e.params.count("duration_time"), 0u);
  }
  // Ending the card sends one qv_imp_end per element it showed, so the total should come to
  // exactly twice this count.
  size_t begins = sdk_->Events().size();
  ReportCardImpressionEnd("installing_card", false);
  auto events = sdk_->Events();
  ASSERT_EQ(events.size(), begins * 2);
  for (size_t i = begins; i < events.size(); ++i) {
    EXPECT_EQ(events[i].name, "qv_imp_end");
    EXPECT_EQ(events[i].params.at("error_code"), "5");
    EXPECT_GE(std::stoll(events[i].params.at("duration_time")), 2000);
  }
  // The end events list close_btn first and report legacy as 0.
  EXPECT_EQ(events[begins].params.at("element_id"), "close_btn");
  EXPECT_EQ(events[begins].params.at("legacy"), "0");
  GlobalConfig::GetInstance().session().install_start_time = 0;
}

TEST_F(CardTest, SdkPageEndsOnlyItsOwnCards) {
  // install_ui 1 selects the SDK page, which sends no end events for the custom install card or
  // the install-complete card.
  GlobalConfig::GetInstance().MutableOptionsForTesting().install_ui = 1;
  ReportCardImpressionEnd("custom_install_card", false);
  ReportCardImpressionEnd("install_complete_card", true);
  EXPECT_TRUE(sdk_->Events().empty());
  ReportCardImpressionEnd("installing_card", false);
  ReportCardImpressionEnd("install_start_card", true);
  // On the SDK page the start card's end events list a different element set from the legacy
  // page's impressions: cancel_btn and no mini or expand button.
  EXPECT_EQ(Trace(), (std::vector<std::string>{
                         "qv_imp_end installing_card/none_element",
                         "qv_imp_end installing_card/close_btn",
                         "qv_imp_end install_start_card/install_btn",
                         "qv_imp_end install_start_card/cancel_btn",
                         "qv_imp_end install_start_card/authorize_option",
                         "qv_imp_end install_start_card/terms_label",
                         "qv_imp_end install_start_card/close_btn",
                     }));
  // Every event from the SDK page carries page_id popup_sdk_install.
  for (const auto& e : sdk_->Events()) EXPECT_EQ(e.params.at("page_id"), "popup_sdk_install");
  GlobalConfig::GetInstance().MutableOptionsForTesting().install_ui = 0;
}

TEST_F(CardTest, CustomCardSetupFollowsTheOptions) {
  InstallConfig& ic = GlobalConfig::GetInstance().MutableOptionsForTesting().install_config;
  ic.create_start_menu_link = 0;
  ic.create_desktop_link = 1;
  ic.auto_start_market = 2;
  ReportCustomInstallCardImpression(true);
  // Any nonzero option reports setup=enable, so auto_start_market 2 gives enable, as 1 would; only
  // 0 gives disable.
  EXPECT_EQ(Trace({"setup"}), (std::vector<std::string>{
                                  "qv_imp custom_install_card/browse_btn",
                                  "qv_imp custom_install_card/start_menu_option setup=disable",
                                  "qv_imp custom_install_card/desktop_link_option setup=enable",
                                  "qv_imp custom_install_card/auto_start_option setup=enable",
                              }));
  ic.create_start_menu_link = 1;
  ic.auto_start_market = 1;
}

TEST_F(CardTest, DialogMatrix) {
  // For each dialog, the elements it should report, in order.
  struct Case { const char* dialog; std::vector<std::string> elements; } cases[] = {
      {"install_feedback_tip_card", {"close_btn", "joinyalk_btn", "forum_btn"}},
      {"quit_install_card", {"close_btn", "confirm_btn", "cancel_btn", "feedback_label", "feedback_icon"}},
      {"install_failed_card", {"close_btn", "confirm_btn", "cancel_btn", "feedback_label", "feedback_icon"}},
  };
  for (const auto& c : cases) {
    // Clears the recording so that each case counts only its own dialog's events.
    sdk_->events.clear();
    ReportDialogImpression(true, c.dialog, "installing_card");
    auto events = sdk_->Events();
    ASSERT_EQ(events.size(), c.elements.size()) << c.dialog;
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].params.at("card_id"), c.dialog);
      EXPECT_EQ(events[i].params.at("element_id"), c.elements[i]);
      EXPECT_EQ(events[i].params.at("source_card_id"), "installing_card");
      // error_code is "0" because SetUp zeroed the session's exit code.
      EXPECT_EQ(events[i].params.at("error_code"), "0");
    }
  }
}

// Only a confirm click on the quit dialog carries duration_time; the same click on the failed
// dialog does not.
TEST_F(CardTest, QuitConfirmationClickCarriesDuration) {
  ReportDialogClick("quit_install_card", "installing_card", "confirm_btn");
  ReportDialogClick("install_failed_card", "installing_card", "confirm_btn");
  auto events = sdk_->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "qv_clck");
  EXPECT_EQ(events[0].params.count("duration_time"), 1u);
  EXPECT_EQ(events[1].params.count("duration_time"), 0u);
  EXPECT_EQ(events[1].params.at("source_card_id"), "installing_card");
}

}  // namespace
