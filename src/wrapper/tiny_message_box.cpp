/*
 * Builds the installer's dialog cards (an id plus title, text and button texts) and shows them in
 * a modal dialog. Show creates the window, fills whichever labels the skin provides, hides buttons
 * whose text is empty, runs the modal loop and destroys the box before returning its close code.
 * The constructor and destructor report the dialog's impression as opened and closed. Notify turns
 * clicks into close codes and click reports, and a confirm on any card also sends "cancel_install"
 * to the store SDK's process.
 */
#include "src/wrapper/tiny_message_box.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "src/common/base/app_logger.h"
#include "src/events/card_events.h"
#include "src/global_config.h"
#include "src/tool/installer_state.h"
#include "src/wrapper/dialog_window.h"
#include "src/wrapper/feedback_actions.h"

namespace message_box_cards {

namespace {
// Texts shared by several cards below; one change here reaches all of them.
constexpr wchar_t kCancelInstall[] = L"取消安装";
constexpr wchar_t kEnvNotSupported[] = L"环境检测不支持";
constexpr wchar_t kDeviceCannotRun[] = L"当前设备无法运行软件，期待您再次回来";
}  // namespace

MessageBoxCard QuitInstall(std::wstring_view display_name) {
  return {"quit_install_card", L"退出安装", fmt::format(L"确定要退出安装{}程序吗？", display_name), L"退出", L"取消"};
}

MessageBoxCard InstallFailed(std::wstring_view display_name) {
  return {"install_failed_card", fmt::format(L"{}安装失败", display_name), L"请重新安装", kCancelInstall, L""};
}

MessageBoxCard InstallAppFailedWithCode(std::wstring_view display_name, int code) {
  return {"install_app_failed_card", fmt::format(L"{}安装失败", display_name),
          fmt::format(L"请重新安装，错误码{}", code), kCancelInstall, L""};
}

MessageBoxCard InstallAppDeviceNotSupported() {
  return {"install_app_failed_card", kEnvNotSupported, kDeviceCannotRun, kCancelInstall, L""};
}

MessageBoxCard InstallAppTakenDown(std::wstring_view display_name) {
  return {"install_app_failed_card", L"软件下架", fmt::format(L"{}系统维护中，暂不支持使用，敬请谅解", display_name),
          kCancelInstall, L""};
}

MessageBoxCard CheckEnvFailed(std::wstring_view message) {
  // An empty check message falls back to kEnvNotSupported as the title.
  return {"check_env_failed_card", message.empty() ? std::wstring(kEnvNotSupported) : std::wstring(message),
          kDeviceCannotRun, kCancelInstall, L""};
}

MessageBoxCard LiteVersionRefuse() {
  return {"lite_version_refuse_card", kEnvNotSupported, kDeviceCannotRun, kCancelInstall, L""};
}

MessageBoxCard CheckEnvCancel() { return {"check_env_cancel_card", L"已为你取消安装", L"期待您再次回来", L"完成", L""}; }

MessageBoxCard ExistingInstall(std::string_view sdk_product) {
  // An exact, case-sensitive match; any other product, including an empty one, gets the generic
  // card.
  if (sdk_product == "Quillbay") {
    return {"existing_install_card", L"提示", L"检测到星仓引擎已在运行中，请稍候", L"确认", L""};
  }
  return {"existing_install_card", L"下载提示", L"检测到有另一安装进程运行中。", L"确认", L""};
}

MessageBoxCard RemoveableTip(std::wstring_view drive) {
  return {"removeable_tip_card", L"安装建议",
          fmt::format(L"该目录所在的{}盘不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）",
                      drive),
          L"确定", L""};
}

}  // namespace message_box_cards

TinyMessageBox::TinyMessageBox(std::string_view card, std::string_view source_card)
    : card_(card), source_card_(source_card) {
  // Paired with the destructor's false report, so every dialog object yields one open and one
  // close impression, even when creation fails.
  ReportDialogImpression(true, card_, source_card_);
}

TinyMessageBox::~TinyMessageBox() { ReportDialogImpression(false, card_, source_card_); }

int TinyMessageBox::Show(ui::WindowHandle parent, std::string_view card, std::string_view source_card,
                         std::wstring_view title, std::wstring_view content, const FeedbackGroupInfo& feedback,
                         std::wstring_view confirm, std::wstring_view cancel) {
  std::unique_ptr<TinyMessageBox> box(new TinyMessageBox(card, source_card));
  // On failure the box is still destroyed when Show returns, so the closing impression is reported
  // and the caller sees ui::kCloseCodeSystem.
  if (!box->Create(dialog_window::Params(parent))) {
    APP_LOG("message box {} cannot be created: {}", box->card_, box->error());
    return ui::kCloseCodeSystem;
  }
  // A skin without one of these controls leaves its pointer null, and that part is skipped.
  if (box->title_label_) box->title_label_->SetText(title);
  if (box->content_label_) box->content_label_->SetText(content);
  if (box->confirm_btn_) {
    if (!confirm.empty()) box->confirm_btn_->SetText(confirm);
    else box->confirm_btn_->SetVisible(false);
  }
  // With no cancel text, the cancel button is hidden and the confirm button gets a 196 left
  // padding to take its place.
  if (box->cancel_btn_ && cancel.empty()) {
    box->cancel_btn_->SetVisible(false);
    if (box->confirm_btn_) box->confirm_btn_->SetPadding({196, 0, 0, 0});
  } else if (box->cancel_btn_) {
    box->cancel_btn_->SetText(cancel);
  }
  // Kept for the feedback icon and label clicks, which open this link.
  box->feedback_ = feedback;
  box->CenterWindow();
  const int code = box->ShowModal();
  // Destroying the box here sends the closing impression before the caller acts on the code.
  box.reset();
  return code;
}

int TinyMessageBox::Show(ui::WindowHandle parent, std::string_view source_card, const MessageBoxCard& card,
                         const FeedbackGroupInfo& feedback) {
  return Show(parent, card.card, source_card, card.title, card.content, feedback, card.confirm, card.cancel);
}

void TinyMessageBox::InitWindow() {
  dialog_window::SetProgramIcon(*this);
  close_btn_ = FindControl<ui::Button>("close_btn");
  confirm_btn_ = FindControl<ui::Button>("confirm_btn");
  cancel_btn_ = FindControl<ui::Button>("cancel_btn");
  title_label_ = FindControl<ui::Label>("title_label");
  content_label_ = FindControl<ui::Label>("content_label");
  feedback_icon_ = FindControl<ui::Button>("feedback_icon");
  feedback_label_ = FindControl<ui::Button>("feedback_label");
}

void TinyMessageBox::Notify(ui::Notification& n) {
  // Only clicks from a known sender matter; every other notification is ignored.
  if (n.type != ui::kNotifyClick || !n.sender) return;
  if (n.sender == close_btn_) {
    Close(kMessageBoxClose);
    ReportDialogClick(card_, source_card_, "close_btn");
    // Disabled after the first click, so a repeated click before the window closes does not close
    // and report again.
    close_btn_->SetEnabled(false);
  } else if (n.sender == confirm_btn_) {
    OnConfirm();
    confirm_btn_->SetEnabled(false);
  } else if (n.sender == cancel_btn_) {
    Close(kMessageBoxCancel);
    ReportDialogClick(card_, source_card_, "cancel_btn");
    cancel_btn_->SetEnabled(false);
  } else if (n.sender == feedback_icon_ || n.sender == feedback_label_) {
    // The icon and the label do the same thing and leave the dialog open; only the reported
    // control name differs.
    FeedbackActions()->OpenFeedbackLink(feedback_.link, true);
    ReportDialogClick(card_, source_card_, n.sender == feedback_icon_ ? "feedback_icon" : "feedback_label");
  }
}

void TinyMessageBox::OnConfirm() {
  Close(kMessageBoxConfirm);
  ReportDialogClick(card_, source_card_, "confirm_btn");
  // Sent for every card's confirm, whatever the card, tagged with the configured sdk_product.
  SendInstallerState("cancel_install", GlobalConfig::GetInstance().options().sdk_product);
}
