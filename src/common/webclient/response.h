// The outcome of every HTTP call of both clients.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace web_client {

// Asked while a call waits; true ends the call at once (the caller was stopped).
using AbortCheck = std::function<bool()>;

// Which layer an error code comes from: the codes of the layers overlap (CURLE_FAILED_INIT and
// ENOENT are both 2), so a code is read only together with its layer.
enum class ErrorLayer {
  kNone,     // no error
  kCurl,     // a CURLcode of the libcurl client
  kSystem,   // an errno of a local file the call reads or writes
  kWinHttp,  // a Windows error number of the WinHttp client
};

// The most a call keeps in memory of an answer when its caller names no cap of its own.
inline constexpr std::size_t kDefaultMaxBodyBytes = 4 * 1024 * 1024;

struct Response {
  std::string body;    // response body in arrival order (empty for downloads and uploads)
  std::string header;  // every header line as delivered, line ends included
  int http_code = 0;   // last response code; 0 when no response arrived
  int error_code = 0;  // transport result, in the terms of error_layer
  ErrorLayer error_layer = ErrorLayer::kNone;

  void SetError(ErrorLayer layer, int code) {
    error_layer = code == 0 ? ErrorLayer::kNone : layer;
    error_code = code;
  }
};

// "curl 7 (Couldn't connect to server)", "errno 2 (No such file or directory)", "winhttp 12029",
// or "none": the error with its layer, for the log.
std::string DescribeError(const Response& r);

// The callers' test of a failed call: status above 399 or a transport error.
inline bool IsTransferFailed(const Response& r) { return r.http_code > 399 || r.error_code != 0; }

// Backend requests also need a body.
inline bool IsBackendResponseFailed(const Response& r) {
  return IsTransferFailed(r) || r.body.empty();
}

}  // namespace web_client
