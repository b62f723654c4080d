/*
 * Renders an error code with its layer for logs: libcurl's own text for kCurl, the C library's
 * strerror text for kSystem and the bare number for kWinHttp.
 */
#include "src/common/webclient/response.h"

#include <curl/curl.h>

#include <cstring>

#include <fmt/format.h>

namespace web_client {

std::string DescribeError(const Response& r) {
  switch (r.error_layer) {
    case ErrorLayer::kNone:
      return "none";
    case ErrorLayer::kCurl:
      return fmt::format("curl {} ({})", r.error_code, curl_easy_strerror(static_cast<CURLcode>(r.error_code)));
    case ErrorLayer::kSystem:
      return fmt::format("errno {} ({})", r.error_code, std::strerror(r.error_code));
    case ErrorLayer::kWinHttp:
      return fmt::format("winhttp {}", r.error_code);
  }
  // Reached only for a layer value outside the four enumerators.
  return "unknown";
}

}  // namespace web_client
