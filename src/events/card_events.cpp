/*
 * Builds the impression and click events of the installer UI. Every event gets page, card and
 * element ids, then the common parameters, and is passed to the reporter. An impression of a whole
 * card is sent as one event per control. ReportCardImpressionEnd chooses the control set for the
 * end event from the current page id, so the SDK page reports a smaller set than the regular page.
 */
#include "src/events/card_events.h"

#include <vector>

#include "src/events/installer_events.h"
#include "src/global_config.h"

namespace {

const char* Legacy(bool legacy) { return legacy ? "1" : "0"; }
const char* Setup(bool enabled) { return enabled ? "enable" : "disable"; }

// The session's exit code as decimal text, read when the event is built.
std::string ErrorCodeText() { return std::to_string(GlobalConfig::GetInstance().session().exit_code.load()); }
std::string DurationText() {
  // The stored start time is divided by 1,000,000 before the subtraction: a start time of
  // 5,000,000,000 with the steady clock at 8000 ms gives "3000".
  return std::to_string(SteadyMillis() - GlobalConfig::GetInstance().session().install_start_time.load() / 1000000);
}

// These keys are written after the caller's params are moved in, so they replace any caller values
// with the same names.
void SetIds(EventParams& p, std::string_view card, std::string_view element) {
  p["page_id"] = CurrentPageId();
  p["card_id"] = std::string(card);
  p["element_id"] = std::string(element);
}

}  // namespace

std::string CurrentPageId() {
  return GlobalConfig::GetInstance().options().install_ui == 1 ? "popup_sdk_install" : "popup_install";
}

void ReportCardImpression(bool begin, std::string_view card, std::string_view element, EventParams params) {
  SetIds(params, card, element);
  // Only the end impression of the installing card carries the exit code and the time since the
  // install started.
  if (!begin && card == "installing_card") {
    params["error_code"] = ErrorCodeText();
    params["duration_time"] = DurationText();
  }
  FillCommonEventParams(params);
  // begin chooses qv_imp, otherwise qv_imp_end. Apart from the installing-card extras, the event
  // name is the only difference between the two.
  cobblet_report::Reporter::Instance().Report(begin ? "qv_imp" : "qv_imp_end", params);
}

void ReportLegacyCardImpression(bool begin, std::string_view card, std::string_view element, bool legacy,
                                EventParams params) {
  // A caller's own legacy value is replaced here, and neither SetIds nor the common block touches
  // this key afterwards.
  params["legacy"] = Legacy(legacy);
  ReportCardImpression(begin, card, element, std::move(params));
}

void ReportCardClick(std::string_view card, std::string_view element, EventParams params) {
  SetIds(params, card, element);
  FillCommonEventParams(params);
  cobblet_report::Reporter::Instance().Report("qv_clck", params);
}

void ReportLegacyCardClick(std::string_view card, std::string_view element, bool legacy, EventParams params) {
  params["legacy"] = Legacy(legacy);
  ReportCardClick(card, element, std::move(params));
}

void ReportWindowButtonsImpression(bool begin, std::string_view card, bool legacy) {
  ReportLegacyCardImpression(begin, card, "close_btn", legacy);
  ReportLegacyCardImpression(begin, card, "mini_btn", legacy);
}

void ReportInstallStartCardImpression(bool begin, bool legacy) {
  const std::string_view card = "install_start_card";
  ReportWindowButtonsImpression(begin, card, legacy);
  ReportLegacyCardImpression(begin, card, "install_btn", legacy);
  // The setup value reflects the session's authorize choice at the moment of reporting.
  ReportLegacyCardImpression(begin, card, "authorize_option", legacy,
                             {{"setup", Setup(GlobalConfig::GetInstance().session().authorize_selected.load())}});
  ReportLegacyCardImpression(begin, card, "terms_label", legacy);
  ReportLegacyCardImpression(begin, card, "expand_btn", legacy);
}

void ReportCustomInstallCardImpression(bool begin) {
  const std::string_view card = "custom_install_card";
  const InstallConfig ic = GlobalConfig::GetInstance().EffectiveInstallConfig();
  ReportCardImpression(begin, card, "browse_btn");
  // An option that is unset in the effective config counts as 0, so it is reported as disable.
  ReportCardImpression(begin, card, "start_menu_option", {{"setup", Setup(ic.create_start_menu_link.value_or(0) != 0)}});
  ReportCardImpression(begin, card, "desktop_link_option", {{"setup", Setup(ic.create_desktop_link.value_or(0) != 0)}});
  ReportCardImpression(begin, card, "auto_start_option", {{"setup", Setup(ic.auto_start_market.value_or(0) != 0)}});
}

void ReportInstallingCardImpression(bool begin) {
  const std::string_view card = "installing_card";
  // The installing card's window buttons are always reported with legacy "0".
  ReportWindowButtonsImpression(begin, card, false);
  ReportCardImpression(begin, card, "feedback_icon");
  ReportCardImpression(begin, card, "feedback_label");
}

void ReportInstallCompleteCardImpression(bool begin, bool legacy) {
  const std::string_view card = "install_complete_card";
  ReportWindowButtonsImpression(begin, card, legacy);
  ReportLegacyCardImpression(begin, card, "complete_btn", legacy);
}

void ReportSdkInstallStartCardImpressionEnd(bool legacy) {
  const std::string_view card = "install_start_card";
  ReportLegacyCardImpression(false, card, "install_btn", legacy);
  ReportLegacyCardImpression(false, card, "cancel_btn", legacy);
  ReportLegacyCardImpression(false, card, "authorize_option", legacy,
                             {{"setup", Setup(GlobalConfig::GetInstance().session().authorize_selected.load())}});
  ReportLegacyCardImpression(false, card, "terms_label", legacy);
  ReportLegacyCardImpression(false, card, "close_btn", legacy);
}

void ReportSdkInstallingCardImpressionEnd() {
  ReportCardImpression(false, "installing_card", "none_element");
  ReportCardImpression(false, "installing_card", "close_btn");
}

void ReportCardImpressionEnd(std::string_view card, bool legacy) {
  // On the regular page the end events repeat the control set of the begin events. A card name not
  // listed here sends nothing.
  if (CurrentPageId() == "popup_install") {
    if (card == "install_start_card") ReportInstallStartCardImpression(false, legacy);
    else if (card == "custom_install_card") ReportCustomInstallCardImpression(false);
    else if (card == "installing_card") ReportInstallingCardImpression(false);
    else if (card == "install_complete_card") ReportInstallCompleteCardImpression(false, legacy);
    return;
  }
  // On the SDK page only the start and installing cards have end events. The SDK start card
  // reports cancel_btn where the regular one reports mini_btn and expand_btn.
  if (card == "install_start_card") ReportSdkInstallStartCardImpressionEnd(legacy);
  else if (card == "installing_card") ReportSdkInstallingCardImpressionEnd();
}

void ReportDialogImpression(bool begin, std::string_view dialog_card, std::string_view source_card) {
  // Built once. The feedback tip card reports three controls, and every other dialog card reports
  // the five message-box controls.
  static const std::vector<std::string_view> kFeedback = {"close_btn", "joinyalk_btn", "forum_btn"};
  static const std::vector<std::string_view> kMessageBox = {"close_btn", "confirm_btn", "cancel_btn",
                                                            "feedback_label", "feedback_icon"};
  const auto& controls = dialog_card == "install_feedback_tip_card" ? kFeedback : kMessageBox;
  for (std::string_view element : controls) {
    // Each control's event carries the card that opened the dialog and the current exit code.
    ReportCardImpression(begin, dialog_card, element,
                         {{"source_card_id", std::string(source_card)}, {"error_code", ErrorCodeText()}});
  }
}

void ReportDialogClick(std::string_view dialog_card, std::string_view source_card, std::string_view element,
                       EventParams params) {
  params["source_card_id"] = std::string(source_card);
  params["error_code"] = ErrorCodeText();
  // Only the confirm button of quit_install_card adds the time since the install started.
  if (dialog_card == "quit_install_card" && element == "confirm_btn") params["duration_time"] = DurationText();
  ReportCardClick(dialog_card, element, std::move(params));
}
