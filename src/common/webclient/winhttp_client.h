// The WinHttp client: the installer's second HTTP stack, used as a fallback when the libcurl
// client failed. Same Response record and "cgi_monitor" event as the libcurl client. Header
// lines are bounded by the WinHttp stand-in; the charset and the content length are read from
// them by plain scanning.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/winhttp/winhttp.h"
#include "src/common/webclient/response.h"

namespace web_client::winhttp {

using ProgressCallback = std::function<void(double percent)>;

// Millisecond time-outs in the order resolve, connect, send, receive.
struct Timeouts {
  int resolve_ms = 0;
  int connect_ms = 60000;
  int send_ms = 30000;
  int receive_ms = 30000;
};

// One synchronous request (up to 3 tries). Not copied; one object per request.
class WinHttpClient {
 public:
  WinHttpClient(std::wstring url, ProgressCallback progress);
  ~WinHttpClient();
  WinHttpClient(const WinHttpClient&) = delete;
  WinHttpClient& operator=(const WinHttpClient&) = delete;

  // verb must be "GET", "get", "POST" or "post" (error 87 otherwise); an empty URL gives
  // error 3. True when a response was received and read. last_error() is then 0 unless reading
  // the answer failed: the errors of a failed direct send or of an earlier try are cleared once
  // a send goes through.
  bool Request(bool no_text, const std::wstring& verb);

  // The status code as text, or "404" when no status was received.
  std::wstring GetStatusCode() const;

  // Calls the progress callback with received * 100 / content length (when both are known).
  void NotifyProgress(std::uint64_t received);

  void set_timeouts(const Timeouts& timeouts) { timeouts_ = timeouts; }
  void set_request_headers(std::wstring headers) { request_headers_ = std::move(headers); }
  void set_request_body(std::string body) { request_body_ = std::move(body); }
  // The most of a body kept in memory: a longer one ends the reading with error 223
  // (ERROR_FILE_TOO_LARGE); the answer then counts as received (no further try).
  void set_max_body(std::size_t bytes) { max_body_ = bytes; }
  bool body_over() const { return body_over_; }
  // Streams the response body to sink instead of keeping it (downloads). A sink that returns
  // false ends the reading; the answer then counts as received (no further try).
  void set_body_sink(std::function<bool(const char*, std::size_t)> sink) {
    body_sink_ = std::move(sink);
  }
  // Asked while the request waits; true ends it (ERROR_WINHTTP_OPERATION_CANCELLED) with no
  // further try.
  void set_abort_check(AbortCheck aborted) { aborted_ = std::move(aborted); }

  const std::wstring& response_headers() const { return response_headers_; }
  const std::wstring& response_text() const { return response_text_; }
  const std::string& response_body() const { return response_body_; }
  std::uint64_t body_length() const { return body_length_; }
  const std::wstring& charset() const { return charset_; }
  std::uint64_t content_length() const { return content_length_; }
  std::uint32_t last_error() const { return last_error_; }

 private:
  bool TryOnce(platform::winhttp::HINTERNET request, bool no_text);
  bool SendThroughUserProxy(platform::winhttp::HINTERNET request);
  void ReadBody(platform::winhttp::HINTERNET request);
  void RecordError() { last_error_ = platform::winhttp::GetLastError(); }

  platform::winhttp::HINTERNET session_ = nullptr;
  std::wstring url_;
  std::wstring host_;
  std::wstring response_headers_;
  std::wstring response_text_;
  std::wstring charset_ = L"utf-8";
  ProgressCallback progress_;
  std::uint64_t content_length_ = 0;
  std::wstring request_headers_;
  std::string request_body_;
  std::string response_body_;
  std::uint64_t body_length_ = 0;
  std::size_t max_body_ = kDefaultMaxBodyBytes;
  bool body_over_ = false;
  std::function<bool(const char*, std::size_t)> body_sink_;
  std::uint32_t last_error_ = 0;
  AbortCheck aborted_;
  std::wstring status_;
  std::wstring user_agent_ = L"PlaynookInstaller";
  Timeouts timeouts_;
};

// GET url into the file at path (Windows path), streamed; the file is written whenever a body
// arrived, whatever the status. http_code is 404 when no status arrived. At most max_bytes are
// written (the size the caller expects): a longer body, announced or not, ends the transfer
// with error 223 (ERROR_FILE_TOO_LARGE); a file that cannot be made or written ends it with the
// Windows error of the cause (112 disk full, 19 write protected, 5 access denied, 3 path not
// found, else 29 write fault: a link planted under the name, never followed, among them);
// `aborted` ends it with ERROR_WINHTTP_OPERATION_CANCELLED.
Response DownloadWide(const std::wstring& url, const std::wstring& path, std::uint64_t max_bytes,
                      ProgressCallback progress, std::optional<Timeouts> timeouts,
                      const AbortCheck& aborted = nullptr);
Response Download(const std::string& url, const std::wstring& path, std::uint64_t max_bytes,
                  ProgressCallback progress, std::optional<Timeouts> timeouts,
                  const AbortCheck& aborted = nullptr);

// A signed JSON POST (the same headers as the libcurl client). At most max_body bytes of the
// answer are kept; a longer one fails with error 223 (ERROR_FILE_TOO_LARGE).
Response Post(const std::string& url, const std::string& body, const AbortCheck& aborted = nullptr,
              std::size_t max_body = kDefaultMaxBodyBytes);

// The Windows error that stands for a failed file write with this errno.
std::uint32_t FileWriteError(int error);

}  // namespace web_client::winhttp
