// The request monitor: every transfer of both HTTP clients is reported as "cgi_monitor".
#pragma once

#include <cstdint>
#include <string>

#include "src/common/base/report_sink.h"
#include "src/common/webclient/response.h"

namespace web_client {

class CgiMonitor {
 public:
  // A download: method "Download", body "null".
  explicit CgiMonitor(std::string url);
  // A post: method "Post".
  CgiMonitor(std::string url, std::string body);

  // Sends the success or failure parameters of the response. Never fails the caller.
  void Report(const Response& response) const;

  base::EventParams SuccessParams() const;
  base::EventParams FailureParams(const Response& response) const;

  std::int64_t start_ms;
  std::string url;
  const char* method;
  std::string body;
};

}  // namespace web_client
