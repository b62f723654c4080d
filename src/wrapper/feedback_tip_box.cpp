/*
 * Runs the feedback dialog as a modal window. Show builds it, fills in the group info and returns
 * its close code. Notify maps each button to a close code, a feedback action and a click report.
 * Construction and destruction bracket the dialog with opening and closing impression reports.
 */
#include "src/wrapper/feedback_tip_box.h"

#include <memory>

#include "src/common/base/app_logger.h"
#include "src/events/card_events.h"
#include "src/wrapper/dialog_window.h"
#include "src/wrapper/feedback_actions.h"

FeedbackTipBox::FeedbackTipBox(std::string_view source_card) : source_card_(source_card) {
  // Reported at construction, and paired with the closing report in the destructor.
  ReportDialogImpression(true, kCardName, source_card_);
}

FeedbackTipBox::~FeedbackTipBox() { ReportDialogImpression(false, kCardName, source_card_); }

int FeedbackTipBox::Show(ui::WindowHandle parent, std::string_view source_card, const FeedbackGroupInfo& feedback) {
  // The constructor is private, so Show is the only way to make a box.
  std::unique_ptr<FeedbackTipBox> box(new FeedbackTipBox(source_card));
  if (!box->Create(dialog_window::Params(parent))) {
    APP_LOG("feedback dialog cannot be created: {}", box->error());
    // A dialog that could not be created returns the system close code. The box is still
    // destroyed, so its closing impression is reported.
    return ui::kCloseCodeSystem;
  }
  box->feedback_ = feedback;
  box->CenterWindow();
  const int code = box->ShowModal();
  box.reset();
  return code;
}

void FeedbackTipBox::InitWindow() {
  dialog_window::SetProgramIcon(*this);
  close_btn_ = FindControl<ui::Button>("close_btn");
  joinyalk_btn_ = FindControl<ui::Button>("joinyalk_btn");
  forum_btn_ = FindControl<ui::Button>("forum_btn");
  diagnosis_option_ = FindControl<ui::Option>("diagnosis_option");
  content_label_ = FindControl<ui::Label>("content_label");
}

// A skin without the option counts as unselected.
bool FeedbackTipBox::DiagnosisSelected() const { return diagnosis_option_ && diagnosis_option_->IsSelected(); }

std::string FeedbackTipBox::SetupValue() const { return DiagnosisSelected() ? "enable" : "disable"; }

// Only clicks from a known sender act. Each button closes with its own code, hands the diagnosis
// choice to the actions and reports the choice as "enable" or "disable".
void FeedbackTipBox::Notify(ui::Notification& n) {
  if (n.type != ui::kNotifyClick || !n.sender) return;
  if (n.sender == close_btn_) {
    Close(kFeedbackTipClose);
    ReportDialogClick(kCardName, source_card_, "close_btn");
  } else if (n.sender == joinyalk_btn_) {
    Close(kFeedbackTipJoinGroup);
    FeedbackActions()->OpenFeedbackLink(feedback_.link, DiagnosisSelected());
    ReportDialogClick(kCardName, source_card_, "joinyalk_btn", {{"setup", SetupValue()}});
  } else if (n.sender == forum_btn_) {
    Close(kFeedbackTipForum);
    FeedbackActions()->OpenSupportPage(DiagnosisSelected());
    ReportDialogClick(kCardName, source_card_, "forum_btn", {{"setup", SetupValue()}});
  }
}
