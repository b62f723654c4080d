// The installer's dialogs on the offscreen window kit: every card of the message box with its
// texts, buttons and close codes, the feedback dialog's buttons and option, what each reports,
// what reaches the feedback actions and the store SDK's process, and how each dialog looks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process/process.h"
#include "platform/resources/resources.h"
#include "platform/text/text.h"
#include "platform/ui_kit/kit.h"
#include "platform/ui_kit/skin_archive.h"
#include "platform/ui_kit/window_finder.h"
#include "src/common/base/multi_inst.h"
#include "src/common/data/feedback_config_fetcher.h"
#include "src/common/ipc/ipc_context.h"
#include "src/common/report/reporter.h"
#include "src/global_config.h"
#include "src/wrapper/feedback_actions.h"
#include "src/wrapper/feedback_tip_box.h"
#include "src/wrapper/tiny_message_box.h"
#include "tests/common/report/recording_sdk.h"
#include "tests/platform/ui_kit/ui_test_env.h"
#include "tests/src/log_capture.h"
#include "tests/support/child_process.h"
#include "tests/support/patience.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::Patience;
using cobblet_report::Reporter;

// Records each call as one string, "link <url> collect|plain" or "support collect|plain". Tests
// then compare the whole call sequence.
class RecordingFeedbackActions : public IFeedbackActions {
 public:
  void OpenFeedbackLink(const std::string& link, bool collect) override {
    calls.push_back("link " + link + (collect ? " collect" : " plain"));
  }
  void OpenSupportPage(bool collect) override { calls.push_back(std::string("support") + (collect ? " collect" : " plain")); }
  std::vector<std::string> calls;
};

// Runs `act` on the dialog of class `cls` from inside its modal loop, while `show` shows it;
// returns the close code. A dialog that `act` leaves open is closed with -99 (a failure).
int Drive(const char* cls, const std::function<void(ui::Window&)>& act, const std::function<int()>& show) {
  // `acted` tells a dialog that was never found apart from one that `act` ran on.
  bool acted = false;
  // This task is posted before `show` is called, so it runs inside the dialog's modal loop, when
  // the dialog window already exists.
  ui::PostTask([&] {
    auto handle = ui::FindWindowByClass(cls);
    ui::Window* w = handle ? ui::WindowFromHandle(*handle) : nullptr;
    if (!w) {
      ADD_FAILURE() << "no dialog of class " << cls;
      return;
    }
    acted = true;
    // Laying out first means rects, padding and visibility checks in `act` see laid-out controls.
    w->UpdateLayout();
    act(*w);
    // Only the handle is copied for the second task, because the click in `act` may already have
    // destroyed `w`. The second task looks the window up again instead.
    const ui::WindowHandle h = *handle;
    // This task runs after the messages `act` caused. If the dialog still exists then, `act` did
    // not close it. Closing it with -99 makes `show` return instead of hanging.
    ui::PostTask([h] {
      if (ui::Window* still = ui::WindowFromHandle(h)) {
        ADD_FAILURE() << "the dialog stayed open";
        still->Close(-99);
      }
    });
  });
  // `show` blocks in the dialog's modal loop and returns the dialog's close code once it closes.
  const int code = show();
  EXPECT_TRUE(acted);
  return code;
}

template <class T>
T& Must(ui::Window& w, const char* name) {
  // Throws a `runtime_error` naming the missing control instead of returning null.
  T* c = w.FindControl<T>(name);
  if (!c) throw std::runtime_error(std::string("missing control ") + name);
  return *c;
}

void ExpectLooksLike(ui::Window& w, const std::string& name) {
  ui_test::ExpectLooksLike(w, PN_SKIN_REFERENCE_DIR, name);
}

class DialogTest : public testing::Test {
 protected:
  // The options live in a shared singleton. Each test therefore resets `install_ui`, the display
  // name, the SDK product and the exit code, and installs fresh recording actions. `TearDown`
  // removes the actions again.
  void SetUp() override {
    GlobalConfig::GetInstance().MutableOptionsForTesting().install_ui = 0;
    GlobalConfig::GetInstance().MutableOptionsForTesting().install_config.display_name = "墨帆星仓";
    GlobalConfig::GetInstance().MutableOptionsForTesting().sdk_product = "";
    GlobalConfig::GetInstance().session().exit_code = 0;
    actions_ = std::make_shared<RecordingFeedbackActions>();
    SetFeedbackActions(actions_);
  }
  void TearDown() override {
    SetFeedbackActions(nullptr);
  }
  // The `extras` name which event parameters are printed in each trace line, such as
  // `source_card_id`.
  std::vector<std::string> Trace(const std::vector<std::string>& extras = {}) { return sdk_->Trace(extras); }
  RecordedProduct product_;
  // Bound to `product_.sdk`. It depends on being declared after `product_`, because members are
  // initialised in declaration order.
  const std::shared_ptr<RecordingSdk>& sdk_ = product_.sdk;
  std::shared_ptr<RecordingFeedbackActions> actions_;
};

// ---- the message box ----

struct CardCase {
  const char* name;
  const char* picture;  // the reference picture; cards that read alike share one
  MessageBoxCard card;
  MessageBoxCard expected;  // the texts as the user reads them
};

void PrintTo(const CardCase& c, std::ostream* os) { *os << c.name; }

// The data shows several rules. `CheckEnvFailed(L"")` falls back to the device-not-supported
// title. `ExistingInstall` with "" or "quillbay" gives the plain prompt, while "Quillbay" gives
// the engine text.
std::vector<CardCase> Cards() {
  namespace c = message_box_cards;
  const std::wstring none;
  return {
      {"quit", "messagebox_quit", c::QuitInstall(L"墨帆玩舍"),
       {"quit_install_card", L"退出安装", L"确定要退出安装墨帆玩舍程序吗？", L"退出", L"取消"}},
      {"install_failed", "messagebox_install_failed", c::InstallFailed(L"墨帆星仓"),
       {"install_failed_card", L"墨帆星仓安装失败", L"请重新安装", L"取消安装", none}},
      {"app_failed_code", "messagebox_app_failed_code", c::InstallAppFailedWithCode(L"墨帆星仓", 50000001),
       {"install_app_failed_card", L"墨帆星仓安装失败", L"请重新安装，错误码50000001", L"取消安装", none}},
      {"app_device_not_supported", "messagebox_device_not_supported", c::InstallAppDeviceNotSupported(),
       {"install_app_failed_card", L"环境检测不支持", L"当前设备无法运行软件，期待您再次回来", L"取消安装", none}},
      {"app_taken_down", "messagebox_app_taken_down", c::InstallAppTakenDown(L"墨帆星仓"),
       {"install_app_failed_card", L"软件下架", L"墨帆星仓系统维护中，暂不支持使用，敬请谅解", L"取消安装", none}},
      {"check_env_failed_message", "messagebox_check_env_failed_message", c::CheckEnvFailed(L"显卡驱动版本过低"),
       {"check_env_failed_card", L"显卡驱动版本过低", L"当前设备无法运行软件，期待您再次回来", L"取消安装", none}},
      {"check_env_failed_default", "messagebox_device_not_supported", c::CheckEnvFailed(L""),
       {"check_env_failed_card", L"环境检测不支持", L"当前设备无法运行软件，期待您再次回来", L"取消安装", none}},
      {"lite_version_refuse", "messagebox_device_not_supported", c::LiteVersionRefuse(),
       {"lite_version_refuse_card", L"环境检测不支持", L"当前设备无法运行软件，期待您再次回来", L"取消安装", none}},
      {"check_env_cancel", "messagebox_check_env_cancel", c::CheckEnvCancel(), {"check_env_cancel_card", L"已为你取消安装", L"期待您再次回来", L"完成", none}},
      {"existing_install", "messagebox_existing_install", c::ExistingInstall(""),
       {"existing_install_card", L"下载提示", L"检测到有另一安装进程运行中。", L"确认", none}},
      {"existing_install_other_case", "messagebox_existing_install", c::ExistingInstall("quillbay"),
       {"existing_install_card", L"下载提示", L"检测到有另一安装进程运行中。", L"确认", none}},
      {"existing_install_engine", "messagebox_existing_install_engine", c::ExistingInstall("Quillbay"),
       {"existing_install_card", L"提示", L"检测到星仓引擎已在运行中，请稍候", L"确认", none}},
      {"removeable_tip", "messagebox_tip", c::RemoveableTip(L"D"),
       {"removeable_tip_card", L"安装建议",
        L"该目录所在的D盘不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）", L"确定", none}},
  };
}

class MessageBoxCards : public DialogTest, public testing::WithParamInterface<CardCase> {};

// Each card shows its texts and buttons, looks as its reference shows, and each visible
// button closes it with its code; the close button always gives 8.
TEST_P(MessageBoxCards, TextsButtonsCodesAndPicture) {
  const CardCase& c = GetParam();
  EXPECT_EQ(c.card.card, c.expected.card);
  EXPECT_EQ(platform::text::WideToUtf8(c.card.title), platform::text::WideToUtf8(c.expected.title));
  EXPECT_EQ(platform::text::WideToUtf8(c.card.content), platform::text::WideToUtf8(c.expected.content));
  EXPECT_EQ(platform::text::WideToUtf8(c.card.confirm), platform::text::WideToUtf8(c.expected.confirm));
  EXPECT_EQ(platform::text::WideToUtf8(c.card.cancel), platform::text::WideToUtf8(c.expected.cancel));
  // Whether the card has a cancel button follows from its expected cancel text being non-empty.
  const bool two_buttons = !c.expected.cancel.empty();
  auto show = [&] { return TinyMessageBox::Show(0, "installing_card", c.card, FeedbackGroupInfo{}); };

  // Confirm and close are always tried, and cancel only when shown. Each button gets its own
  // showing of the dialog and must close it with its code.
  std::vector<std::pair<const char*, int>> buttons = {{"confirm_btn", kMessageBoxConfirm}, {"close_btn", kMessageBoxClose}};
  if (two_buttons) buttons.push_back({"cancel_btn", kMessageBoxCancel});
  // The picture is compared only on the first showing, since every showing of a card looks the
  // same.
  bool pictured = false;
  for (auto [button, code] : buttons) {
    SCOPED_TRACE(button);
    EXPECT_EQ(Drive(TinyMessageBox::kClassName,
                    [&](ui::Window& w) {
                      EXPECT_EQ(w.title(), L"墨帆星仓");
                      EXPECT_TRUE(w.has_icon());
                      EXPECT_EQ(Must<ui::Label>(w, "title_label").GetText(), c.expected.title);
                      EXPECT_EQ(Must<ui::Label>(w, "content_label").GetText(), c.expected.content);
                      auto& confirm = Must<ui::Button>(w, "confirm_btn");
                      auto& cancel = Must<ui::Button>(w, "cancel_btn");
                      EXPECT_TRUE(confirm.IsVisible());
                      EXPECT_EQ(confirm.GetText(), c.expected.confirm);
                      EXPECT_EQ(cancel.IsVisible(), two_buttons);
                      if (two_buttons) {
                        EXPECT_EQ(cancel.GetText(), c.expected.cancel);
                      }
                      // One button moves 110 pixels to the right.
                      EXPECT_EQ(confirm.padding(), (ui::Edges{two_buttons ? 86 : 196, 0, 0, 0}));
                      EXPECT_EQ(confirm.rect(), (ui::Rect{two_buttons ? 212 : 322, 164, two_buttons ? 324 : 434, 204}));
                      if (!pictured) ExpectLooksLike(w, c.picture);
                      pictured = true;
                      EXPECT_TRUE(w.Click(button));
                    },
                    show),
              code);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryCard, MessageBoxCards, testing::ValuesIn(Cards()),
                         [](const auto& info) { return std::string(info.param.name); });

// With empty button texts, confirm and cancel are hidden and clicks on them return false. Only the
// close button (code `kMessageBoxClose`) or a close from the desktop (`kCloseCodeSystem`) can end
// the box.
TEST_F(DialogTest, MessageBoxWithoutButtonTextsClosesOnlyByCloseButtonOrDesktop) {
  auto show = [] {
    return TinyMessageBox::Show(0, "plain_card", "none_card", L"标题", L"内容", FeedbackGroupInfo{}, L"", L"");
  };
  EXPECT_EQ(Drive(TinyMessageBox::kClassName,
                  [](ui::Window& w) {
                    EXPECT_FALSE(Must<ui::Button>(w, "confirm_btn").IsVisible());
                    EXPECT_FALSE(Must<ui::Button>(w, "cancel_btn").IsVisible());
                    EXPECT_FALSE(w.Click("confirm_btn"));
                    EXPECT_FALSE(w.Click("cancel_btn"));
                    EXPECT_TRUE(w.Click("close_btn"));
                  },
                  show),
            kMessageBoxClose);
  EXPECT_EQ(Drive(TinyMessageBox::kClassName,
                  [](ui::Window& w) { EXPECT_TRUE(ui::PostMessage(w.handle(), ui::kWmClose)); }, show),
            ui::kCloseCodeSystem);
}

TEST_F(DialogTest, MessageBoxCaptionFallsBackToTheProductName) {
  // With an empty display name, the caption checked below is the product name.
  GlobalConfig::GetInstance().MutableOptionsForTesting().install_config.display_name = "";
  EXPECT_EQ(Drive(TinyMessageBox::kClassName,
                  [](ui::Window& w) {
                    EXPECT_EQ(w.title(), L"墨帆玩舍");
                    w.Click("close_btn");
                  },
                  [] { return TinyMessageBox::Show(0, "none_card", message_box_cards::CheckEnvCancel(), {}); }),
            kMessageBoxClose);
}

TEST_F(DialogTest, MessageBoxReportsImpressionsAroundItsClicks) {
  EXPECT_EQ(Drive(TinyMessageBox::kClassName, [](ui::Window& w) { w.Click("confirm_btn"); },
                  [] { return TinyMessageBox::Show(0, "installing_card", message_box_cards::QuitInstall(L"墨帆星仓"), {}); }),
            kMessageBoxConfirm);
  const std::vector<std::string> begin = {
      "qv_imp quit_install_card/close_btn source_card_id=installing_card",
      "qv_imp quit_install_card/confirm_btn source_card_id=installing_card",
      "qv_imp quit_install_card/cancel_btn source_card_id=installing_card",
      "qv_imp quit_install_card/feedback_label source_card_id=installing_card",
      "qv_imp quit_install_card/feedback_icon source_card_id=installing_card"};
  std::vector<std::string> expected = begin;
  expected.push_back("qv_clck quit_install_card/confirm_btn source_card_id=installing_card");
  // `substr(6)` drops "qv_imp", keeping the leading space. For example "qv_imp
  // quit_install_card/close_btn …" becomes "qv_imp_end quit_install_card/close_btn …", so the end
  // impressions follow in the same order.
  for (const std::string& line : begin) expected.push_back("qv_imp_end" + line.substr(6));
  EXPECT_EQ(Trace({"source_card_id"}), expected);
  // The quit confirmation carries how long the install ran.
  EXPECT_EQ(sdk_->Events()[5].params.count("duration_time"), 1u);

  // A cancel of the same card carries no duration; the end impressions follow whatever closed it.
  {
    // The recorder's events are cleared under its own mutex, the one its recorder exposes for that
    // list.
    std::lock_guard lock(sdk_->mu);
    sdk_->events.clear();
  }
  EXPECT_EQ(Drive(TinyMessageBox::kClassName, [](ui::Window& w) { w.Click("cancel_btn"); },
                  [] { return TinyMessageBox::Show(0, "installing_card", message_box_cards::QuitInstall(L"墨帆星仓"), {}); }),
            kMessageBoxCancel);
  const auto events = sdk_->Events();
  // 11 events means 5 impressions, 1 click and 5 end impressions, whichever button closed the box.
  ASSERT_EQ(events.size(), 11u);
  EXPECT_EQ(events[5].name, "qv_clck");
  EXPECT_EQ(events[5].params.at("element_id"), "cancel_btn");
  EXPECT_EQ(events[5].params.count("duration_time"), 0u);
  EXPECT_EQ(events[10].name, "qv_imp_end");
}

TEST_F(DialogTest, FeedbackLinkOfTheMessageBoxCanBeUsedAgainWhileItStays) {
  FeedbackGroupInfo group;
  group.link = "https://yalk.morvane.com/join/42";
  EXPECT_EQ(Drive(TinyMessageBox::kClassName,
                  [](ui::Window& w) {
                    // Feedback clicks leave the box open, and each one asks for the group link
                    // with diagnosis collected. That makes three identical calls for three clicks.
                    EXPECT_TRUE(w.Click("feedback_label"));
                    EXPECT_TRUE(w.Click("feedback_icon"));
                    EXPECT_TRUE(w.Click("feedback_label"));
                    ui::RunUntilIdle();
                    EXPECT_FALSE(w.IsClosed());
                    w.Click("close_btn");
                  },
                  [&] {
                    return TinyMessageBox::Show(0, "installing_card", message_box_cards::InstallFailed(L"墨帆星仓"),
                                                group);
                  }),
            kMessageBoxClose);
  const std::string link = "link https://yalk.morvane.com/join/42 collect";
  EXPECT_EQ(actions_->calls, (std::vector<std::string>{link, link, link}));
  std::vector<std::string> clicks;
  for (const std::string& line : Trace()) {
    // `rfind` with position 0 is a prefix test, keeping only the click lines.
    if (line.rfind("qv_clck", 0) == 0) clicks.push_back(line);
  }
  EXPECT_EQ(clicks, (std::vector<std::string>{"qv_clck install_failed_card/feedback_label",
                                              "qv_clck install_failed_card/feedback_icon",
                                              "qv_clck install_failed_card/feedback_label",
                                              "qv_clck install_failed_card/close_btn"}));
}

TEST_F(DialogTest, FeedbackLinkWithoutAFeedbackToolOnlyLogs) {
  // With no feedback actions installed, a click only logs. The default group link is used because
  // the group passed to the box is empty.
  SetFeedbackActions(nullptr);
  // The mark restricts the log check to lines written after this point.
  const std::size_t mark = test_log::Mark();
  EXPECT_EQ(Drive(TinyMessageBox::kClassName,
                  [](ui::Window& w) {
                    EXPECT_TRUE(w.Click("feedback_label"));
                    w.Click("close_btn");
                  },
                  [] { return TinyMessageBox::Show(0, "none_card", message_box_cards::ExistingInstall(""), {}); }),
            kMessageBoxClose);
  EXPECT_TRUE(actions_->calls.empty());
  EXPECT_TRUE(test_log::Logged(
      mark, std::string("feedback link asked for: ") + kDefaultYalkGroupLink + ", collect diagnosis true; no feedback tool"));
}

// A store SDK process (role 20001) recording every installer state it receives.
class SdkPeer {
 public:
  // Starts the IPC peer helper with these steps in order. The constructor returns once the ready
  // file exists, or when its patience runs out.
  SdkPeer() {
    std::vector<std::wstring> args;
    for (const std::string& a : std::vector<std::string>{"join", "20001", "record", record().string(), "80005", "touch",
                                                         (dir_.path() / "ready").string(), "wait-file",
                                                         (dir_.path() / "stop").string(),
                                                         test_support::PatienceMs(std::chrono::seconds(30))}) {
      args.push_back(platform::text::Utf8ToWide(a));
    }
    auto r = test_support::StartChild(platform::text::Utf8ToWide(IPC_PEER_PATH), args);
    if (!r.process) throw std::runtime_error("cannot start the SDK peer");
    process_.emplace(std::move(*r.process));
    test_support::WaitFor([&] { return fs::exists(dir_.path() / "ready"); }, Patience(std::chrono::seconds(20)));
  }
  ~SdkPeer() {
    // Writing the stop file ends the peer's `wait-file` step, so `Wait` can see it exit.
    std::ofstream(dir_.path() / "stop") << "";
    process_->Wait(Patience(std::chrono::seconds(10)));
  }
  // The data texts received, once `count` have arrived (or after Patience(10 s)).
  std::vector<std::string> WaitFor(size_t count) {
    std::vector<std::string> out;
    // Each poll re-reads the whole record file, which holds one JSON object per line, and keeps
    // each object's "data" text. A poll succeeds once `count` texts are in.
    test_support::WaitFor([&] {
      out.clear();
      std::ifstream in(record());
      for (std::string line; std::getline(in, line);) out.push_back(json::parse(line)["data"].get<std::string>());
      return out.size() >= count;
    }, Patience(std::chrono::seconds(10)));
    return out;
  }

 private:
  fs::path record() const { return dir_.path() / "sdk.jsonl"; }
  test_support::TempDir dir_;
  std::optional<platform::process::Process> process_;
};

TEST_F(DialogTest, EveryConfirmTellsTheStoreSdkTheInstallIsCancelled) {
  SdkPeer peer;
  // The steps cover five ways to close. Each step sets its own product id so the peer's records
  // show which step sent them. Only the three confirm clicks are expected to reach the peer; the
  // cancel and close clicks send nothing.
  struct Step {
    const char* product;
    MessageBoxCard card;
    const char* button;
  } steps[] = {
      {"cancelled", message_box_cards::QuitInstall(L"墨帆星仓"), "cancel_btn"},
      {"closed", message_box_cards::InstallFailed(L"墨帆星仓"), "close_btn"},
      {"quit", message_box_cards::QuitInstall(L"墨帆星仓"), "confirm_btn"},
      {"tip", message_box_cards::RemoveableTip(L"D"), "confirm_btn"},
      {"Quillbay", message_box_cards::ExistingInstall("Quillbay"), "confirm_btn"},
  };
  for (const Step& s : steps) {
    GlobalConfig::GetInstance().MutableOptionsForTesting().sdk_product = s.product;
    Drive(TinyMessageBox::kClassName, [&](ui::Window& w) { EXPECT_TRUE(w.Click(s.button)); },
          [&] { return TinyMessageBox::Show(0, "installing_card", s.card, {}); });
  }
  // Sent in both namespaces; the peer listens in one, so each confirm arrives once.
  std::vector<std::string> got = peer.WaitFor(3);
  // The 200 ms wait and second read let any duplicate or extra state arrive. Comparing multisets
  // then counts a duplicate as a failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  got = peer.WaitFor(3);
  EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()),
            (std::multiset<std::string>{R"({"product_id":"quit","state":"cancel_install"})",
                                        R"({"product_id":"tip","state":"cancel_install"})",
                                        R"({"product_id":"Quillbay","state":"cancel_install"})"}));
}

TEST_F(DialogTest, MessageBoxUnderAParentIsModalAndCentredOnIt) {
  class Parent : public ui::Window {
    std::string GetWindowClassName() const override { return "dialogs_test_parent"; }
    std::string GetSkinFile() const override { return "cobblet_install_ui.xml"; }
  } parent;
  ui::CreateParams params;
  params.title = L"parent";
  params.x = 100;
  params.y = 50;
  params.visible = true;
  ASSERT_TRUE(parent.Create(params)) << parent.error();
  EXPECT_EQ(Drive(TinyMessageBox::kClassName,
                  [&](ui::Window& w) {
                    EXPECT_FALSE(parent.Click("close_btn"));  // the owner takes no input meanwhile
                    // The box is centred on its 664x480 owner at (100, 50) and is 464x220 itself.
                    // That gives x = 100 + 100 = 200 and y = 50 + 130 = 180.
                    auto [x, y] = w.position();
                    EXPECT_EQ(x, 100 + (664 - 464) / 2);
                    EXPECT_EQ(y, 50 + (480 - 220) / 2);
                    w.Click("close_btn");
                  },
                  [&] {
                    return TinyMessageBox::Show(parent.handle(), "installing_card",
                                                message_box_cards::QuitInstall(L"墨帆星仓"), {});
                  }),
            kMessageBoxClose);
  // The parent is closed and the loop drained so its window does not outlive this test.
  parent.Close(1);
  ui::RunUntilIdle();
}

// ---- the feedback dialog ----

struct FeedbackCase {
  const char* name;
  bool clear_diagnosis;
  const char* button;
  int code;
  std::string action;  // what the feedback actions were asked, "" for nothing
  std::string click;   // the click reported
};

void PrintTo(const FeedbackCase& c, std::ostream* os) { *os << c.name; }

class FeedbackButtons : public DialogTest, public testing::WithParamInterface<FeedbackCase> {};

TEST_P(FeedbackButtons, CloseWithTheirCodeActAndReport) {
  const FeedbackCase& c = GetParam();
  // The option starts selected. Clearing it turns the reported `setup` from "enable" to "disable"
  // and the action from "collect" to "plain".
  FeedbackGroupInfo group;
  group.link = "https://yalk.morvane.com/join/7";
  EXPECT_EQ(Drive(FeedbackTipBox::kClassName,
                  [&](ui::Window& w) {
                    EXPECT_EQ(w.title(), L"墨帆星仓");
                    EXPECT_TRUE(w.has_icon());
                    auto& option = Must<ui::Option>(w, "diagnosis_option");
                    EXPECT_TRUE(option.IsSelected());  // on every showing
                    if (c.clear_diagnosis) {
                      EXPECT_TRUE(w.Click("diagnosis_option"));
                      EXPECT_FALSE(option.IsSelected());
                    }
                    // The label beside the option has no action of its own.
                    EXPECT_TRUE(w.Click("diagnosis_label"));
                    ui::RunUntilIdle();
                    EXPECT_FALSE(w.IsClosed());
                    EXPECT_TRUE(actions_->calls.empty());
                    EXPECT_TRUE(w.Click(c.button));
                  },
                  [&] { return FeedbackTipBox::Show(0, "installing_card", group); }),
            c.code);
  // An empty `action` means no call at all, as for the close button.
  EXPECT_EQ(actions_->calls, c.action.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.action});
  const std::vector<std::string> trace = Trace({"source_card_id", "setup"});
  // Each showing reports three impressions in this order, then the click, then three end
  // impressions in the same order. The click line carries `setup` only for the join and forum
  // buttons.
  const std::vector<std::string> imps = {"close_btn", "joinyalk_btn", "forum_btn"};
  std::vector<std::string> expected;
  for (const auto& e : imps) expected.push_back("qv_imp install_feedback_tip_card/" + e + " source_card_id=installing_card");
  expected.push_back(c.click);
  for (const auto& e : imps) expected.push_back("qv_imp_end install_feedback_tip_card/" + e + " source_card_id=installing_card");
  EXPECT_EQ(trace, expected);
}

INSTANTIATE_TEST_SUITE_P(
    EveryButton, FeedbackButtons,
    testing::Values(
        FeedbackCase{"join_with_diagnosis", false, "joinyalk_btn", kFeedbackTipJoinGroup,
                     "link https://yalk.morvane.com/join/7 collect",
                     "qv_clck install_feedback_tip_card/joinyalk_btn source_card_id=installing_card setup=enable"},
        FeedbackCase{"join_without_diagnosis", true, "joinyalk_btn", kFeedbackTipJoinGroup,
                     "link https://yalk.morvane.com/join/7 plain",
                     "qv_clck install_feedback_tip_card/joinyalk_btn source_card_id=installing_card setup=disable"},
        FeedbackCase{"forum_with_diagnosis", false, "forum_btn", kFeedbackTipForum, "support collect",
                     "qv_clck install_feedback_tip_card/forum_btn source_card_id=installing_card setup=enable"},
        FeedbackCase{"forum_without_diagnosis", true, "forum_btn", kFeedbackTipForum, "support plain",
                     "qv_clck install_feedback_tip_card/forum_btn source_card_id=installing_card setup=disable"},
        FeedbackCase{"close", false, "close_btn", kFeedbackTipClose, "",
                     "qv_clck install_feedback_tip_card/close_btn source_card_id=installing_card"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DialogTest, FeedbackDialogLooksAsItsReferenceAndClosesByTheDesktop) {
  EXPECT_EQ(Drive(FeedbackTipBox::kClassName,
                  [](ui::Window& w) {
                    // The join button is 112 by 40, the same size as the message box's buttons.
                    EXPECT_EQ(Must<ui::Button>(w, "joinyalk_btn").rect(), (ui::Rect{220, 164, 332, 204}));
                    ExpectLooksLike(w, "feedback_box");
                    EXPECT_TRUE(ui::PostMessage(w.handle(), ui::kWmClose));
                  },
                  [] { return FeedbackTipBox::Show(0, "installing_card", {}); }),
            ui::kCloseCodeSystem);
  // Closing from the desktop calls no feedback action.
  EXPECT_TRUE(actions_->calls.empty());
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // The kit must start with the program's skin before any dialog is shown. A failure ends the
  // program with 1 before any test runs.
  if (!ui_test::StartKitWithProgramSkin()) return 1;
  AppLogger::GetInstance().Start("cobblet_install");
  // The test log checks read the installer logger's own file, so it must point there before the
  // tests run.
  test_log::LogFile() = platform::machine::ToNativePath(AppLogger::GetInstance().LogFilePath());
  // IPC is set up as the installer before the tests, so dialog confirms can reach the SDK peer. It
  // is shut down after them, in the reverse order of setup.
  ipc::IpcContext::Instance().Init(ipc::kPralInstaller);
  const int rc = RUN_ALL_TESTS();
  ipc::IpcContext::Instance().Uninit(false);
  AppLogger::GetInstance().Stop();
  ui::Shutdown();
  return rc;
}
