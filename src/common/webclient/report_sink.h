// Where the HTTP layer and the backend requests send their analytics events ("cgi_monitor",
// "qv_error"). The reporting facade installs itself as the sink; until then events are dropped.
// Tests install a recording sink.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace web_client {

using EventParams = std::map<std::string, std::string>;

class ReportSink {
 public:
  virtual ~ReportSink() = default;
  // Never throws to the caller.
  virtual void Report(const std::string& event, const EventParams& params) = 0;
};

// Replaces the process-wide sink (nullptr: drop events). Thread-safe.
void SetReportSink(std::shared_ptr<ReportSink> sink);
std::shared_ptr<ReportSink> GetReportSink();

// Sends one event to the current sink; does nothing without one.
void ReportEvent(const std::string& event, const EventParams& params);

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
