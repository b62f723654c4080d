// The base of the installer window: the skinned window joined with the front-end frame. It
// holds what every installer window needs whatever its cards: the bound controls of the start
// and installing cards, the display name and the action word, the current card, the feedback
// group, the close path (close button, quit dialog, close lock and its timer), the window's own
// stop, the agreement and privacy links and the authorise option.
//
// Threads: everything here runs on the UI thread except Stop (also reached from a messaging
// thread through the store's control) and the feedback-group fetch, which runs as a background
// job and never touches the window: it leaves its result in a shared hand-over block and wakes
// the window with message 1042 once the window exists; the UI thread takes the new values.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ui_kit/control.h"
#include "platform/ui_kit/window.h"
#include "src/common/data/feedback_config_fetcher.h"
#include "src/wrapper/install_wrapper.h"
#include "src/wrapper/tiny_message_box.h"

// The posted window messages of the installer window.
enum InstallUiMessage : unsigned {
  kMsgInstallCtrl = ui::kWmUser + 16,        // 1040, payload InstallCtrlInfo
  kMsgAppInstallCtrl = ui::kWmUser + 17,     // 1041, payload AppInstallCtrlInfo
  kMsgFeedbackConfig = ui::kWmUser + 18,     // 1042, no payload: the feedback group arrived
  kMsgInstallerParams = ui::kWmUser + 19,    // 1043, payload InstallerParams
  kMsgChildInstallerClose = ui::kWmUser + 20,  // 1044, from a child installer's process
};

// One message-box request: what TinyMessageBox::Show is given.
struct MessageBoxRequest {
  ui::WindowHandle parent = 0;
  std::string card;
  std::string source_card;
  std::wstring title;
  std::wstring content;
  FeedbackGroupInfo group;
  std::wstring confirm;
  std::wstring cancel;
};
// The request that shows `card` under `parent` (0: none), opened from `source_card`.
MessageBoxRequest CardRequest(const MessageBoxCard& card, ui::WindowHandle parent, std::string_view source_card,
                              const FeedbackGroupInfo& group = {});
// Shows the dialog modally and returns 1 (confirm), 2 (cancel) or 8 (close).
using MessageBoxShower = std::function<int(const MessageBoxRequest&)>;
// Every dialog of the installer window goes through here; tests put their own in place (an
// empty function restores the real dialog).
int ShowMessageBox(const MessageBoxRequest& request);
void SetMessageBoxShowerForTesting(MessageBoxShower shower);

// The product's default display name.
inline constexpr wchar_t kDefaultDisplayName[] = L"墨帆玩舍";

class InstallUI : public ui::Window, public InstallWrapper {
 public:
  static constexpr unsigned kCloseLockTimerId = 101010;
  static constexpr unsigned kCloseLockPeriodMs = 20000;

  InstallUI();
  ~InstallUI() override;

  // ---- the window kit's hooks ----
  bool OnCloseRequest(int code) final;  // InstallUI::OnClose
  void Notify(ui::Notification& n) final;  // InstallUI::OnTimerNotify
  bool HandleCustomMessage(unsigned msg, ui::Payload& payload) override = 0;

  // ---- own operations ----
  virtual void UpdateMainButton(bool /*enable*/) {}
  virtual void UpdateMainButtonForSpace(bool /*enable*/) {}
  virtual void OnNotify(ui::Notification& n) = 0;
  virtual void OnAuthorizeChanged();

  // The close handler: true when the kit may close the window.
  bool OnClose();
  bool ConfirmQuit(std::string_view card);
  void LockClose(bool lock);
  void Stop() override;
  // The cancel-install uninstaller, never beside a worker still writing: the stop sequence runs
  // first (or the one under way is waited for); when it gave up on a stuck install task, the
  // uninstaller is skipped with a log line.
  void StopAndUninstall();
  void OnClickAgreement();
  void OnClickPrivacy();

  NotifyWindow GetNotifyWindow() override { return std::nullopt; }

  // ---- state (UI thread unless said otherwise) ----
  const std::wstring& display_name() const { return display_name_; }
  const std::wstring& action_word() const { return action_word_; }
  // The current card's name; any thread.
  std::string_view current_card() const { return current_card_.load(); }
  bool close_locked() const { return close_lock_; }
  bool app_hand_off() const { return app_hand_off_; }
  void set_app_hand_off(bool on) { app_hand_off_ = on; }
  double progress_scale() const { return progress_scale_; }
  // The window's feedback group: the built-in values until the backend's arrived.
  FeedbackGroupInfo feedback_group();
  // The handle once the window exists (0 before); any thread.
  ui::WindowHandle window_handle() const { return hwnd_.load(); }

  // Runs `action` now, or, while the app's details are being fetched, once they are answered
  // (or failed), in the order asked. What names the app or hands it to the store (the install,
  // the hand-off, the close with its report and dialog) goes through here. UI thread.
  void AfterAppDetail(std::function<void()> action);
  bool app_detail_pending() const { return app_detail_fetches_ > 0; }

 protected:
  // Starts the fetch of the feedback group; called once by the factory, with the front end
  // already shared. Its result waits for the window (MarkInitDone) before 1042 is posted.
  void StartFeedbackConfigFetch(std::function<FeedbackGroupInfo()> fetch = nullptr);
  // The window exists and is bound: the fetch may wake it.
  void MarkInitDone();
  // Takes the fetched feedback group, when one arrived (UI thread; on 1042 and before use).
  void AdoptFeedbackGroup();
  // A fetch of the app's details was started, or was answered: once none is left, what waited
  // for them runs (UI thread).
  void AppDetailFetchStarted() { ++app_detail_fetches_; }
  void AppDetailFetchAnswered();
  // The name the window starts with: the configured display name, else the product's.
  static std::wstring ConfiguredDisplayName();
  void SetCurrentCard(const char* card, bool flag = false) {
    current_card_ = card;
    card_flag_ = flag;
  }
  std::atomic<ui::WindowHandle> hwnd_{0};

  // Bound controls of the start and installing cards.
  ui::Control* main_card_ = nullptr;
  ui::Button* close_btn_ = nullptr;
  ui::Control* install_start_card_ = nullptr;
  ui::Button* install_btn_ = nullptr;
  bool install_btn_images_set_ = false;
  ui::Option* authorize_option_ = nullptr;
  ui::Button* agreement_label_ = nullptr;
  ui::Button* policy_label_ = nullptr;
  ui::Control* installing_card_ = nullptr;
  ui::Label* installing_precent_label_ = nullptr;
  ui::Progress* installing_progress_ = nullptr;

  std::atomic<const char*> current_card_{""};
  std::atomic<bool> card_flag_{false};
  std::atomic<bool> ui_stop_started_{false};
  std::wstring display_name_;
  double progress_scale_ = 1.0;
  bool install_mode_one_ = false;
  std::wstring action_word_ = L"安装";
  bool app_hand_off_ = false;
  bool close_lock_ = false;
  bool lock_timer_started_ = false;
  std::int64_t start_card_time_ns_ = 0;

 private:
  // What the fetch job and the window share; the job never holds the window.
  struct FeedbackHandOff {
    std::mutex mutex;
    std::condition_variable cond;
    bool init_done = false;
    bool closed = false;
    ui::WindowHandle handle = 0;
    std::optional<FeedbackGroupInfo> fetched;
  };
  std::shared_ptr<FeedbackHandOff> feedback_hand_off_ = std::make_shared<FeedbackHandOff>();
  FeedbackGroupInfo feedback_group_;

  int app_detail_fetches_ = 0;
  std::deque<std::function<void()>> after_app_detail_;
  bool close_waits_for_app_detail_ = false;
};

// The uninstaller of an abandoned new install (StopAndUninstall) can be replaced by tests.
void SetUninstallForTesting(std::function<void()> uninstall);
