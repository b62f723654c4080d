// The installer's modal message dialog: a title, a text, up to two buttons and the feedback
// link. Every showing names its card (the dialog's id in the reports) and the card it was
// opened from; confirming any card also tells the store SDK's process "cancel_install".
#pragma once

#include <string>
#include <string_view>

#include "platform/ui_kit/window.h"
#include "src/common/data/feedback_config_fetcher.h"

// Close codes of TinyMessageBox::Show.
inline constexpr int kMessageBoxConfirm = 1;
inline constexpr int kMessageBoxCancel = 2;
inline constexpr int kMessageBoxClose = 8;

// One card of the dialog: its id and texts. An empty button text hides that button.
struct MessageBoxCard {
  std::string card;
  std::wstring title;
  std::wstring content;
  std::wstring confirm;
  std::wstring cancel;
};

// The cards the installer shows, with their texts.
namespace message_box_cards {
MessageBoxCard QuitInstall(std::wstring_view display_name);
MessageBoxCard InstallFailed(std::wstring_view display_name);
MessageBoxCard InstallAppFailedWithCode(std::wstring_view display_name, int code);
MessageBoxCard InstallAppDeviceNotSupported();
MessageBoxCard InstallAppTakenDown(std::wstring_view display_name);
// `message`: the environment check's own message; empty uses the default title.
MessageBoxCard CheckEnvFailed(std::wstring_view message);
MessageBoxCard LiteVersionRefuse();
MessageBoxCard CheckEnvCancel();
// `sdk_product`: the sdk-product option; "Quillbay" (exactly) speaks of the engine.
MessageBoxCard ExistingInstall(std::string_view sdk_product);
// `drive`: the drive (letter or mount point) of the chosen folder.
MessageBoxCard RemoveableTip(std::wstring_view drive);
}  // namespace message_box_cards

class TinyMessageBox : public ui::Window {
 public:
  // Shows the dialog modally under `parent` (0: none) on the UI thread and returns its close
  // code: kMessageBoxConfirm, kMessageBoxCancel or kMessageBoxClose; ui::kCloseCodeSystem when
  // the desktop closed it or it could not be created.
  static int Show(ui::WindowHandle parent, std::string_view card, std::string_view source_card,
                  std::wstring_view title, std::wstring_view content, const FeedbackGroupInfo& feedback,
                  std::wstring_view confirm, std::wstring_view cancel);
  static int Show(ui::WindowHandle parent, std::string_view source_card, const MessageBoxCard& card,
                  const FeedbackGroupInfo& feedback);

  static constexpr char kClassName[] = "cobblet_install_messagebox";

  ~TinyMessageBox() override;

  std::string GetWindowClassName() const override { return kClassName; }
  std::string GetSkinFile() const override { return "cobblet_install_messagebox.xml"; }
  void InitWindow() override;
  void Notify(ui::Notification& n) override;

 private:
  TinyMessageBox(std::string_view card, std::string_view source_card);
  void OnConfirm();

  ui::Button* close_btn_ = nullptr;
  ui::Button* confirm_btn_ = nullptr;
  ui::Button* cancel_btn_ = nullptr;
  ui::Label* title_label_ = nullptr;
  ui::Label* content_label_ = nullptr;
  ui::Button* feedback_icon_ = nullptr;
  ui::Button* feedback_label_ = nullptr;
  std::string card_;
  std::string source_card_;
  FeedbackGroupInfo feedback_;
};
