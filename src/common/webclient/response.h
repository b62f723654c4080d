// The outcome of every HTTP call of both clients.
#pragma once

#include <functional>
#include <string>

namespace web_client {

// Asked while a call waits; true ends the call at once (the caller was stopped).
using AbortCheck = std::function<bool()>;

struct Response {
  std::string body;    // response body in arrival order (empty for downloads and uploads)
  std::string header;  // every header line as delivered, line ends included
  int http_code = 0;   // last response code; 0 when no response arrived
  int error_code = 0;  // transport result (libcurl code, errno, or the WinHttp client's error)
};

// The callers' test of a failed call: status above 399 or a transport error.
inline bool IsTransferFailed(const Response& r) { return r.http_code > 399 || r.error_code != 0; }

// Backend requests also need a body.
inline bool IsBackendResponseFailed(const Response& r) {
  return IsTransferFailed(r) || r.body.empty();
}

}  // namespace web_client
