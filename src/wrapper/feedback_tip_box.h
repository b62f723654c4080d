// The feedback dialog of the installing card: join the messenger group or go to the support
// site, optionally with a diagnosis package whose summary is copied to the clipboard. Both
// buttons hand the work to the feedback actions (feedback_actions.h).
#pragma once

#include <string>
#include <string_view>

#include "platform/ui_kit/window.h"
#include "src/common/data/feedback_config_fetcher.h"

// Close codes of FeedbackTipBox::Show.
inline constexpr int kFeedbackTipJoinGroup = 1;
inline constexpr int kFeedbackTipForum = 2;
inline constexpr int kFeedbackTipClose = 8;

class FeedbackTipBox : public ui::Window {
 public:
  // Shows the dialog modally under `parent` on the UI thread; returns kFeedbackTipJoinGroup,
  // kFeedbackTipForum or kFeedbackTipClose; ui::kCloseCodeSystem when the desktop closed it or
  // it could not be created.
  static int Show(ui::WindowHandle parent, std::string_view source_card, const FeedbackGroupInfo& feedback);

  static constexpr char kClassName[] = "cobblet_install_feedback_box";
  static constexpr char kCardName[] = "install_feedback_tip_card";

  ~FeedbackTipBox() override;

  std::string GetWindowClassName() const override { return kClassName; }
  std::string GetSkinFile() const override { return "cobblet_install_feedback_box.xml"; }
  void InitWindow() override;
  void Notify(ui::Notification& n) override;

 private:
  explicit FeedbackTipBox(std::string_view source_card);
  bool DiagnosisSelected() const;
  std::string SetupValue() const;

  ui::Button* close_btn_ = nullptr;
  ui::Button* joinyalk_btn_ = nullptr;
  ui::Button* forum_btn_ = nullptr;
  ui::Option* diagnosis_option_ = nullptr;
  ui::Label* content_label_ = nullptr;
  FeedbackGroupInfo feedback_;
  std::string source_card_;
};
