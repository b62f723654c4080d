/*
 * Flattens an ErrorDetail into string parameters (error_code, detail_code_0 to detail_code_3 and
 * the three messages, numbers in decimal) and sends them as one "qv_error" event through
 * base::ReportEvent.
 */
#include "src/common/webclient/error_report.h"

#include "src/common/base/report_sink.h"

namespace web_client {

void ReportQvError(const ErrorDetail& detail) {
  base::EventParams params;
  params["error_code"] = std::to_string(detail.error_code);
  for (int i = 0; i < 4; ++i) {
    params["detail_code_" + std::to_string(i)] = std::to_string(detail.detail_code[i]);
  }
  params["error_message"] = detail.error_message;
  params["error_message_1"] = detail.error_message_1;
  params["error_message_2"] = detail.error_message_2;
  base::ReportEvent("qv_error", params);
}

}  // namespace web_client
