// The installer window's feedback group (the devbackend program answers the fetch) and the
// feedback dialog of its installing card, in the test process's window.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/machine/machine.h"
#include "platform/process/process.h"
#include "platform/text/text.h"
#include "platform/ui_kit/kit.h"
#include "platform/ui_kit/window_finder.h"
#include "src/common/base/app_logger.h"
#include "src/wrapper/feedback_actions.h"
#include "src/wrapper/feedback_tip_box.h"
#include "src/wrapper/install_window.h"
#include "tests/src/wrapper/window_test_env.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/patience.h"
#include "tests/support/scoped_api_base.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Patience;
using test_support::WaitFor;
using window_test::Dialogs;
using window_test::OpenWindow;
using window_test::ToInstallingCard;

// The devbackend program on a data folder of its own; the installer's requests go to it.
class Backend {
 public:
  explicit Backend(const nlohmann::json& recall, int recall_status = 0) {
    fs::create_directories(dir_.path() / "data");
    std::ofstream(dir_.path() / "data" / "recall.json") << recall.dump();
    std::vector<std::wstring> args = {L"--data", (dir_.path() / "data").wstring(), L"--ports-file",
                                      (dir_.path() / "ports.json").wstring()};
    if (recall_status) {
      std::ofstream(dir_.path() / "faults.json")
          << nlohmann::json::array({{{"route", "/v3/pral_recall"},
                                     {"steps", nlohmann::json::array({{{"kind", "status"}, {"status", recall_status}}})}}})
                 .dump();
      args.push_back(L"--faults");
      args.push_back((dir_.path() / "faults.json").wstring());
    }
    auto r = test_support::StartChild(platform::text::Utf8ToWide(DEVBACKEND_PATH), args);
    if (r.process) process_.emplace(std::move(*r.process));
    WaitFor([&] { return fs::exists(dir_.path() / "ports.json"); }, Patience(20s));
    const auto ports = nlohmann::json::parse(test_support::ReadFile(dir_.path() / "ports.json"));
    api_base_.emplace("http://127.0.0.1:" + std::to_string(ports.at("http_port").template get<int>()));
  }
  ~Backend() {
    if (process_) {
      process_->Terminate(0);
      process_->Wait(Patience(5s));
    }
  }

 private:
  test_support::TempDir dir_;
  std::optional<platform::process::Process> process_;
  std::optional<test_support::ScopedApiBase> api_base_;
};

nlohmann::json Recall(const std::string& number, const std::string& link) {
  nlohmann::json item = {{"yalk_number", std::stoull(number)}, {"yalk_group_link", link}};
  return {{"RecallBbsFeedbackCfg", {{"content", nlohmann::json::array({item}).dump()}}}};
}

// The group a quit dialog opened after the fetch carries.
FeedbackGroupInfo GroupOfTheQuitDialog(InstallWindow& w) {
  Dialogs dialogs;
  dialogs.answer = 2;
  EXPECT_TRUE(w.Click("close_btn"));
  ui::RunUntilIdle();
  return dialogs.shown.empty() ? FeedbackGroupInfo{"none", "none"} : dialogs.shown[0].group;
}

TEST(InstallWindowFeedback, BackendValuesReplaceTheBuiltInOnes) {
  Backend backend(Recall("777", "https://yalk.example/join/777"));
  auto w = OpenWindow(nullptr);
  ASSERT_TRUE(WaitFor([&] {
    ui::RunUntilIdle();
    return w->feedback_group().number == "777";
  }, Patience(10s)));
  const FeedbackGroupInfo group = GroupOfTheQuitDialog(*w);
  EXPECT_EQ(group.number, "777");
  EXPECT_EQ(group.link, "https://yalk.example/join/777");
}

TEST(InstallWindowFeedback, FailedFetchKeepsTheBuiltInOnes) {
  Backend backend(Recall("777", "https://yalk.example/join/777"), 500);
  auto w = OpenWindow(nullptr);
  // The window is woken when the fetch is over, whatever it got.
  ASSERT_TRUE(WaitFor([&] {
    ui::RunUntilIdle();
    return window_test::LogText().find("pral_recall") !=
           std::string::npos;
  }, Patience(10s)));
  ui::RunUntilIdle();
  const FeedbackGroupInfo group = GroupOfTheQuitDialog(*w);
  EXPECT_EQ(group.number, kDefaultYalkNumber);
  EXPECT_EQ(group.link, kDefaultYalkGroupLink);
}

// The feedback icon and label of the installing card open the feedback dialog over the window,
// with the group the window holds; its buttons reach the feedback actions, and the icon can be
// used again once the dialog is gone.
TEST(InstallWindowFeedback, InstallingCardOpensTheFeedbackDialogWithItsGroup) {
  struct Recording : IFeedbackActions {
    void OpenFeedbackLink(const std::string& link, bool collect) override {
      calls.push_back("link " + link + (collect ? " collect" : " plain"));
    }
    void OpenSupportPage(bool collect) override { calls.push_back(std::string("support") + (collect ? " collect" : " plain")); }
    std::vector<std::string> calls;
  };
  auto actions = std::make_shared<Recording>();
  SetFeedbackActions(actions);
  auto w = OpenWindow([] { return FeedbackGroupInfo{"4242", "https://yalk.example/join/4242"}; });
  ASSERT_TRUE(WaitFor([&] {
    ui::RunUntilIdle();
    return w->feedback_group().number == "4242";
  }, 10s));
  ToInstallingCard(*w);
  struct Step {
    const char* control;  // on the installing card
    const char* button;   // on the dialog
    bool clear_option;
    std::vector<std::string> calls;  // the actions after this step
  } steps[] = {
      {"feedback_icon", "joinyalk_btn", false, {"link https://yalk.example/join/4242 collect"}},
      {"feedback_label", "forum_btn", true, {"link https://yalk.example/join/4242 collect", "support plain"}},
      {"feedback_icon", "close_btn", false, {"link https://yalk.example/join/4242 collect", "support plain"}},
  };
  for (const Step& step : steps) {
    bool acted = false;
    ui::PostTask([&] {
      auto handle = ui::FindWindowByClass(FeedbackTipBox::kClassName);
      ui::Window* dialog = handle ? ui::WindowFromHandle(*handle) : nullptr;
      if (!dialog) return;
      acted = true;
      EXPECT_FALSE(w->Click("close_btn"));  // the window takes no input while the dialog runs
      dialog->UpdateLayout();
      if (step.clear_option) {
        EXPECT_TRUE(dialog->Click("diagnosis_option"));
      }
      EXPECT_TRUE(dialog->Click(step.button));
    });
    ASSERT_TRUE(w->Click(step.control)) << step.control;
    ui::RunUntilIdle();
    EXPECT_TRUE(acted) << step.control;
    EXPECT_FALSE(ui::FindWindowByClass(FeedbackTipBox::kClassName).has_value());
    EXPECT_EQ(actions->calls, step.calls) << step.control;
    EXPECT_FALSE(w->IsClosed());
  }
  SetFeedbackActions(nullptr);
}

}  // namespace
