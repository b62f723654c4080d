// The error event of the HTTP layer and the backend requests ("qv_error"), sent through the
// foundation's event sink (src/common/base/report_sink.h) like every other event.
#pragma once

#include <string>

namespace web_client {

// One error event: error_code, detail_code_0..3 and three message texts, sent as "qv_error".
struct ErrorDetail {
  int error_code = 0;
  int detail_code[4] = {0, 0, 0, 0};
  std::string error_message;
  std::string error_message_1;
  std::string error_message_2;
};
void ReportQvError(const ErrorDetail& detail);

}  // namespace web_client
