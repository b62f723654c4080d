// Card impressions (qv_imp, qv_imp_end) and clicks (qv_clck) of the installer window and
// its dialogs. Card and element ids are the names of the cards and controls in the skin.
#pragma once

#include <string>
#include <string_view>

#include "src/common/report/reporter.h"

// "popup_sdk_install" when the install-ui option is 1, else "popup_install".
std::string CurrentPageId();

void ReportCardImpression(bool begin, std::string_view card, std::string_view element, EventParams params = {});
void ReportLegacyCardImpression(bool begin, std::string_view card, std::string_view element, bool legacy,
                                EventParams params = {});
void ReportCardClick(std::string_view card, std::string_view element, EventParams params = {});
void ReportLegacyCardClick(std::string_view card, std::string_view element, bool legacy, EventParams params = {});
void ReportWindowButtonsImpression(bool begin, std::string_view card, bool legacy);
void ReportInstallStartCardImpression(bool begin, bool legacy);
void ReportCustomInstallCardImpression(bool begin);
void ReportInstallingCardImpression(bool begin);
void ReportInstallCompleteCardImpression(bool begin, bool legacy);
void ReportSdkInstallStartCardImpressionEnd(bool legacy);
void ReportSdkInstallingCardImpressionEnd();
void ReportCardImpressionEnd(std::string_view card, bool legacy);
void ReportDialogImpression(bool begin, std::string_view dialog_card, std::string_view source_card);
void ReportDialogClick(std::string_view dialog_card, std::string_view source_card, std::string_view element,
                       EventParams params = {});
