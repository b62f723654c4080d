/*
 * Builds the event parameters of one transfer and reports them as "cgi_monitor". The start time is
 * taken at construction, and Report chooses failure or success parameters by IsTransferFailed. A
 * process-wide counter numbers every parameter set that is built.
 */
#include "src/common/webclient/cgi_monitor.h"

#include <atomic>
#include <random>

#include "src/common/webclient/backend_settings.h"

namespace web_client {
namespace {

constexpr int kSamplingPerThousand = 1000;

// fetch_add returns the old value, so the first set gets "1". Each SuccessParams call, including
// the one inside FailureParams, takes one number.
std::atomic<std::uint64_t> g_monitor_count{1};

}  // namespace

CgiMonitor::CgiMonitor(std::string u)
    : start_ms(static_cast<std::int64_t>(NowMs())), url(std::move(u)), method("Download"),
      body("null") {}

CgiMonitor::CgiMonitor(std::string u, std::string b)
    : start_ms(static_cast<std::int64_t>(NowMs())), url(std::move(u)), method("Post"),
      body(std::move(b)) {}

base::EventParams CgiMonitor::SuccessParams() const {
  base::EventParams params;
  params["cgi_request_url"] = url;
  params["cgi_request_method"] = method;
  params["cgi_request_comsume"] =
      std::to_string(static_cast<std::uint64_t>(static_cast<std::int64_t>(NowMs()) - start_ms));
  params["cgi_request_result"] = "0";
  params["type"] = "1";
  params["count"] = std::to_string(g_monitor_count.fetch_add(1));
  return params;
}

base::EventParams CgiMonitor::FailureParams(const Response& response) const {
  // Failure parameters start from the success ones, so they carry the same counter number and
  // elapsed time.
  base::EventParams params = SuccessParams();
  params["cgi_request_result"] = "-1";
  params["cgi_request_body"] = body;
  params["cgi_request_http_code"] = std::to_string(response.http_code);
  params["cgi_request_error_code"] = std::to_string(response.error_code);
  params["cgi_request_response_body"] = response.body;
  params["cgi_request_response_header"] = response.header;
  return params;
}

void CgiMonitor::Report(const Response& response) const {
  try {
    base::EventParams params = IsTransferFailed(response) ? FailureParams(response) : SuccessParams();
    std::random_device device;
    std::mt19937 generator(device());
    // A draw from 1 to 1000 against a threshold of 1000 always passes, so every report is sent; a
    // threshold of N would send about N in 1000.
    std::uniform_int_distribution<int> draw(1, 1000);
    if (draw(generator) <= kSamplingPerThousand) base::ReportEvent("cgi_monitor", params);
  } catch (...) {
    // Reporting never fails the call.
  }
}

}  // namespace web_client
