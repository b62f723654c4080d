// The one flow of a signed JSON request to the store backend: libcurl tries with a pause after
// each failed one, an optional WinHttp try after them, the outcome test of backend answers and a
// strict parse of the answer. Each request gives its own constants (tries, pause, time-outs,
// fallback, the cap of its answer); the flow is the same for all.
//
// Every answer is bounded: its body by the cap (a longer one fails that try like a network
// error), its headers by the transport's header bounds, its JSON by the strict reader's depth.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "src/common/webclient/response.h"

namespace web_client {

struct BackendCall {
  std::string url;
  std::string body;
  int curl_tries = 1;
  int pause_ms = 0;            // after every failed libcurl try, the last one too
  int connect_timeout_ms = 0;  // 0: the transport's default
  int timeout_ms = 0;          // of each libcurl try as a whole; 0: none
  bool winhttp_fallback = false;
  int winhttp_timeout_ms = 0;  // of the WinHttp try as a whole (ERROR_WINHTTP_TIMEOUT past it); 0: none
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  // "retry update api, http code: {} error code: {} url: {}" after every libcurl try.
  bool log_each_try = false;
  AbortCheck stopped;  // optional: ends a transfer or a pause at once
};

struct BackendOutcome {
  Response curl;                    // the last libcurl try
  std::optional<Response> winhttp;  // the WinHttp try, when one was made
  bool stopped = false;             // `stopped` held: nothing after it was tried
  bool delivered = false;           // a try passed IsBackendResponseFailed
  std::optional<nlohmann::json> answer;  // the delivered body, parsed strictly
  std::string parse_error;               // why a delivered body did not parse

  // The response the outcome stands on: the WinHttp one when it was tried.
  const Response& last() const { return winhttp ? *winhttp : curl; }
};

// Runs the flow. With the fallback, a failed libcurl outcome logs "curl post error, httpcode {},
// errorcode {}" and a failed WinHttp one "winhttp post error, httpcode {}, errorcode {}"; every
// failed try also logs its error with its layer. Never throws for a transfer or a parse.
BackendOutcome CallBackend(const BackendCall& call);

}  // namespace web_client
