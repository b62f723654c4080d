/*
 * Shared behaviour of the windowed front end: message boxes, the close lock and quit confirmation,
 * the once-only stop, and the feedback-group hand-off. Message boxes and uninstall go through
 * seams that tests can replace. The feedback group is fetched on a runner and handed to the window
 * only once MarkInitDone records its handle. Actions that need app details wait in a queue until
 * AppDetailFetchAnswered drains it.
 */
#include "src/wrapper/install_ui.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <mutex>
#include <utility>

#include "platform/text/text.h"
#include "platform/ui_kit/kit.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/security_util.h"
#include "src/common/base/shell_util.h"
#include "src/common/base/task_runner.h"
#include "src/events/card_events.h"
#include "src/global_config.h"
#include "src/tool/auto_continue_install.h"
#include "src/tool/cancel_install.h"
#include "src/tool/launch_market.h"
#include "src/tool/shell_integration.h"
#include "src/wrapper/tiny_message_box.h"

namespace {

// Pages opened by the terms and privacy labels.
constexpr wchar_t kAgreementUrl[] = L"https://www.playnook.morvane.com/pral/webapp4/user_pact.html";
constexpr wchar_t kPrivacyUrl[] = L"https://privacy.morvane.com/document/preview/c8d74889d841431e8eb79c5d7364613d";

// Guards both test seams. Readers copy the function under the lock and call it after releasing it,
// so a modal dialog never holds the lock.
std::mutex g_seam_mutex;
MessageBoxShower g_message_box;
std::function<void()> g_uninstall;

}  // namespace

// Copies the card's texts and buttons into a request and adds the parent window, source card and
// feedback group.
MessageBoxRequest CardRequest(const MessageBoxCard& card, ui::WindowHandle parent, std::string_view source_card,
                              const FeedbackGroupInfo& group) {
  MessageBoxRequest r;
  r.parent = parent;
  r.card = card.card;
  r.source_card = std::string(source_card);
  r.title = card.title;
  r.content = card.content;
  r.group = group;
  r.confirm = card.confirm;
  r.cancel = card.cancel;
  return r;
}

// A shower set for testing replaces the real dialog, and its return value is passed through
// unchanged.
int ShowMessageBox(const MessageBoxRequest& r) {
  MessageBoxShower shower;
  {
    std::lock_guard<std::mutex> lock(g_seam_mutex);
    shower = g_message_box;
  }
  if (shower) return shower(r);
  return TinyMessageBox::Show(r.parent, r.card, r.source_card, r.title, r.content, r.group, r.confirm, r.cancel);
}

void SetMessageBoxShowerForTesting(MessageBoxShower shower) {
  std::lock_guard<std::mutex> lock(g_seam_mutex);
  g_message_box = std::move(shower);
}

void SetUninstallForTesting(std::function<void()> uninstall) {
  std::lock_guard<std::mutex> lock(g_seam_mutex);
  g_uninstall = std::move(uninstall);
}

// Stops first, then uninstalls only when no install task is left, so files are never removed while
// a task is still running.
void InstallUI::StopAndUninstall() {
  Stop();
  if (install_task_left()) {
    APP_LOG("[ERROR] install task still running. uninstall skipped");
    return;
  }
  std::function<void()> uninstall;
  {
    std::lock_guard<std::mutex> lock(g_seam_mutex);
    uninstall = g_uninstall;
  }
  if (uninstall) {
    uninstall();
  } else {
    Uninstall();
  }
}

InstallUI::InstallUI() : display_name_(ConfiguredDisplayName()) {}

std::wstring InstallUI::ConfiguredDisplayName() {
  const std::string name = GlobalConfig::GetInstance().DisplayName();
  // An empty configured name falls back to kDefaultDisplayName.
  return name.empty() ? std::wstring(kDefaultDisplayName) : platform::text::Utf8ToWide(name);
}

InstallUI::~InstallUI() {
  // The fetch job, when still waiting for the window, gives up.
  std::lock_guard<std::mutex> lock(feedback_hand_off_->mutex);
  // Closed is set under the mutex, so the job sees it either before it waits or when it wakes.
  feedback_hand_off_->closed = true;
  feedback_hand_off_->cond.notify_all();
}

void InstallUI::StartFeedbackConfigFetch(std::function<FeedbackGroupInfo()> fetch) {
  // An empty fetch function is replaced by the default group fetch.
  if (!fetch) fetch = [] { return FetchYalkGroupCfg(""); };
  // The job keeps its own shared pointer, so the hand-off outlives this window if the job finishes
  // after it.
  std::shared_ptr<FeedbackHandOff> hand_off = feedback_hand_off_;
  const bool posted = base::ProbeRunner().Post([hand_off, fetch = std::move(fetch)] {
    FeedbackGroupInfo info = fetch();
    std::unique_lock<std::mutex> lock(hand_off->mutex);
    // Stored before waiting, so AdoptFeedbackGroup can take the group even if the wake-up message
    // is never posted.
    hand_off->fetched = std::move(info);
    // WaitInitWindowAndWake: the window is woken once it exists.
    hand_off->cond.wait(lock, [&] { return hand_off->init_done || hand_off->closed; });
    if (hand_off->closed) return;
    const ui::WindowHandle handle = hand_off->handle;
    // The lock is released before posting.
    lock.unlock();
    ui::PostMessage(handle, kMsgFeedbackConfig);
  });
  // If the job was not posted, the group stays at its default.
  if (!posted) APP_LOG("feedback config fetch not started");
}

void InstallUI::MarkInitDone() {
  std::lock_guard<std::mutex> lock(feedback_hand_off_->mutex);
  feedback_hand_off_->init_done = true;
  // This handle is the one the fetch job posts to.
  feedback_hand_off_->handle = hwnd_.load();
  feedback_hand_off_->cond.notify_all();
}

void InstallUI::AdoptFeedbackGroup() {
  std::lock_guard<std::mutex> lock(feedback_hand_off_->mutex);
  // Taken once: fetched is reset, so later calls keep the adopted group.
  if (feedback_hand_off_->fetched) {
    feedback_group_ = std::move(*feedback_hand_off_->fetched);
    feedback_hand_off_->fetched.reset();
  }
}

FeedbackGroupInfo InstallUI::feedback_group() {
  AdoptFeedbackGroup();
  return feedback_group_;
}

bool InstallUI::OnCloseRequest(int /*code*/) { return OnClose(); }

// Runs the action at once when nothing is pending; otherwise actions queue and later run in order.
void InstallUI::AfterAppDetail(std::function<void()> action) {
  if (!app_detail_pending()) {
    action();
    return;
  }
  after_app_detail_.push_back(std::move(action));
}

void InstallUI::AppDetailFetchAnswered() {
  // The counter never drops below zero on an extra answer.
  if (app_detail_fetches_ > 0) --app_detail_fetches_;
  // An action may start another fetch: what is left then waits for that one too.
  while (!app_detail_pending() && !after_app_detail_.empty()) {
    std::function<void()> action = std::move(after_app_detail_.front());
    after_app_detail_.pop_front();
    action();
  }
}

bool InstallUI::OnClose() {
  // A stopping front end's close (its own Stop's) ends the window even while the close is locked.
  if (stopping()) return true;
  if (close_lock_) return false;
  // The close's report and the quit dialog name the app: asked again once its details are in.
  if (app_detail_pending()) {
    // At most one deferred close is queued, however often the user clicks close.
    if (!close_waits_for_app_detail_) {
      close_waits_for_app_detail_ = true;
      APP_LOG("close waits for the app detail");
      AfterAppDetail([this] {
        close_waits_for_app_detail_ = false;
        // Asks again with code 1, now that the details are in.
        Close(1);
      });
    }
    return false;
  }
  ReportCardClick(current_card(), "close_btn");
  // Declining the quit dialog keeps the window open.
  if (!ConfirmQuit(current_card())) return false;
  GlobalConfig& config = GlobalConfig::GetInstance();
  // The same condition as the failure path in OnInstallCtrl decides whether quitting also
  // uninstalls.
  const bool uninstall = !config.IsStoreInstalled() && config.options().HasFlag(kFlagCancelInstallOnQuit);
  if (uninstall) APP_LOG("on close. try do uninstall");
  // A pending app hand-off launches the market once before the stop.
  if (app_hand_off_) {
    APP_LOG("OnClose install!!");
    LaunchMarketByConfig(false);
    app_hand_off_ = false;
  }
  if (uninstall) {
    StopAndUninstall();
  } else {
    Stop();
  }
  return true;
}

bool InstallUI::ConfirmQuit(std::string_view card) {
  const InstallerOptions& options = GlobalConfig::GetInstance().options();
  std::wstring name = kDefaultDisplayName;
  // The configured name is shown only with the show-progress flag; otherwise the default name is
  // used.
  if (options.HasFlag(kFlagShowProgress)) {
    name = platform::text::Utf8ToWide(GlobalConfig::GetInstance().DisplayName());
  }
  // Only the confirm button counts as agreeing to quit.
  return ShowMessageBox(CardRequest(message_box_cards::QuitInstall(name), window_handle(), card, feedback_group())) ==
         kMessageBoxConfirm;
}

void InstallUI::LockClose(bool lock) {
  if (close_btn_) {
    close_btn_->SetVisible(!lock);
    close_btn_->SetEnabled(!lock);
  }
  close_lock_ = lock;
  // The unlock timer starts once per window. Its period is multiplied by the component count, with
  // 0 counted as 1; for example, 3 components triple it. It is capped at 0x7FFFFFFF.
  if (lock && !lock_timer_started_ && close_btn_) {
    const std::size_t components = ComponentCount();
    const std::uint64_t period = static_cast<std::uint64_t>(kCloseLockPeriodMs) * (components == 0 ? 1 : components);
    SetTimer(close_btn_, kCloseLockTimerId, static_cast<unsigned>(std::min<std::uint64_t>(period, 0x7FFFFFFF)));
    lock_timer_started_ = true;
  }
}

void InstallUI::Notify(ui::Notification& n) {
  OnNotify(n);
  // Fallback unlock when the close-lock timer fires. The timer is killed, so it fires only once.
  if (n.type == ui::kNotifyTimer && n.sender == close_btn_ && close_btn_ && n.timer_id == kCloseLockTimerId) {
    close_btn_->SetVisible(true);
    close_btn_->SetEnabled(true);
    close_lock_ = false;
    KillTimer(close_btn_, kCloseLockTimerId);
  }
}

void InstallUI::Stop() {
  // Once: a second caller (the store's stop racing a close) waits for the first one's wait.
  const bool first = !ui_stop_started_.exchange(true);
  // A stop from another thread before the window exists leaves the window to Exec, which sees
  // the stop flag once it has created it.
  const bool created = hwnd_.load() != 0;
  if (first) {
    if (created) ShowWindow(false);
    const InstallerOptions& options = GlobalConfig::GetInstance().options();
    // Only the first caller removes the continue task and releases the installer mutex.
    RemoveContinueInstallTask(options.install_source_text, options.continue_count, 1);
    ReleaseInstallerMutex(options.install_config.channel_id.value_or(0), options.install_action,
                          base::IsProcessElevated());
  }
  RunInstallTaskStopOnce([this] { WaitInstallTaskExit(); });
  if (!first) return;
  // Closes when the window existed at the start or has been created since.
  if (created || hwnd_.load() != 0) Close(1);
  {
    // The fetch job no longer wakes a window that is going away.
    std::lock_guard<std::mutex> lock(feedback_hand_off_->mutex);
    feedback_hand_off_->closed = true;
    feedback_hand_off_->cond.notify_all();
  }
  // The impression-end report is sent once, by the first caller, after the task wait.
  ReportCardImpressionEnd(current_card(), card_flag_.load());
}

void InstallUI::OnAuthorizeChanged() {
  if (!authorize_option_) return;
  // The new state is taken as the inverse of the control's current selection.
  const bool selected = !authorize_option_->IsSelected();
  GlobalConfig::GetInstance().session().authorize_selected = selected;
  UpdateMainButton(selected);
  ReportCardClick("install_start_card", "authorize_option", {{"setup", selected ? "enable" : "disable"}});
}

void InstallUI::OnClickAgreement() {
  ReportCardClick("install_start_card", "terms_label");
  // Opens the agreement page in a normal-sized window.
  base::ShellExecuteAndWait(kAgreementUrl, L"", nullptr, false, L"", base::kSwShowNormal, 0);
}

void InstallUI::OnClickPrivacy() {
  ReportCardClick("install_start_card", "terms_label");
  // Opens the privacy page the same way; the click is reported under the same label name as the
  // agreement.
  base::ShellExecuteAndWait(kPrivacyUrl, L"", nullptr, false, L"", base::kSwShowNormal, 0);
}
