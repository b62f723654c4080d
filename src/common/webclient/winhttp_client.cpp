/*
 * Drives WinHttp for one request per client object. WinHttpClient opens a session on the first
 * Request and makes a connection and a request handle for each call, then tries send-and-receive
 * up to three times on that handle. The body is kept in memory up to max_body_, or is handed to a
 * body sink. Callers set the sink, headers, body, abort check and timeouts before calling Request.
 * Afterwards they read the client's status, headers, text and last_error_ into a Response in the
 * kWinHttp layer and report it through CgiMonitor. DownloadWide maps local file errno values into
 * that same layer.
 */
#include "src/common/webclient/winhttp_client.h"

#include <cerrno>
#include <cwctype>
#include <limits>
#include <string_view>
#include <system_error>

#include "platform/files/open_file.h"
#include "platform/text/text.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/log_text.h"
#include "src/common/webclient/cgi_monitor.h"
#include "src/common/webclient/signed_headers.h"

namespace web_client::winhttp {

namespace wh = platform::winhttp;

namespace {

// Windows error numbers that this file puts into last_error_ or a Response for its own failures:
// no url, local file errors and an answer over its cap.
constexpr std::uint32_t kErrorPathNotFound = 3;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorWriteProtect = 19;
constexpr std::uint32_t kErrorWriteFault = 29;
constexpr std::uint32_t kErrorDiskFull = 112;
constexpr std::uint32_t kErrorFileTooLarge = 223;
// Request calls TryOnce at most this many times on the same request handle.
constexpr int kTries = 3;
// One WinHttpReadData asks for at most 64 KiB, even when more is available.
constexpr std::size_t kReadChunk = 64 * 1024;

// Lets unique_ptr close the connection and request handles on every return path of Request. A null
// handle is skipped.
struct HandleCloser {
  void operator()(wh::HINTERNET h) const {
    if (h) wh::WinHttpCloseHandle(h);
  }
};
using Handle = std::unique_ptr<wh::InternetHandle, HandleCloser>;

// The first run of [A-Za-z0-9_-] right after "charset=" in the header text, else empty.
std::wstring FindCharset(const std::wstring& headers) {
  constexpr std::wstring_view kKey = L"charset=";
  // Example: "Content-Type: text/html; charset=UTF-8\r\n" gives "UTF-8". An occurrence followed by
  // no allowed character, as in "charset=;", is skipped and the search goes on to the next
  // occurrence.
  for (std::size_t at = headers.find(kKey); at != std::wstring::npos; at = headers.find(kKey, at + 1)) {
    std::size_t end = at + kKey.size();
    // The < 0x80 test keeps iswalnum from accepting letters outside ASCII.
    while (end < headers.size() && (std::iswalnum(headers[end]) != 0 || headers[end] == L'-' || headers[end] == L'_') &&
           headers[end] < 0x80) {
      ++end;
    }
    if (end > at + kKey.size()) return headers.substr(at + kKey.size(), end - at - kKey.size());
  }
  return std::wstring();
}

// The number after the first "Content-Length: " that is followed by a digit; 0 when there is
// none or it does not fit.
std::uint64_t FindContentLength(const std::wstring& headers) {
  // The match is case-sensitive, so "content-length: 12" is not found and gives 0, which callers
  // treat as an unknown length.
  constexpr std::wstring_view kKey = L"Content-Length: ";
  for (std::size_t at = headers.find(kKey); at != std::wstring::npos; at = headers.find(kKey, at + 1)) {
    std::size_t pos = at + kKey.size();
    if (pos >= headers.size() || headers[pos] < L'0' || headers[pos] > L'9') continue;
    std::uint64_t value = 0;
    for (; pos < headers.size() && headers[pos] >= L'0' && headers[pos] <= L'9'; ++pos) {
      const std::uint64_t digit = static_cast<std::uint64_t>(headers[pos] - L'0');
      // Checks before multiplying that value * 10 + digit still fits in 64 bits. A longer number
      // gives 0 rather than a wrapped value.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
      value = value * 10 + digit;
    }
    return value;
  }
  return 0;
}

// std::stoi reads the leading decimal digits, so "200" gives 200. Text without a number throws
// invalid_argument, and a number too large throws out_of_range; both give 0.
int StatusToInt(const std::wstring& status) {
  try {
    return std::stoi(status);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

// Opens no handle: the session is made on the first Request.
WinHttpClient::WinHttpClient(std::wstring url, ProgressCallback progress)
    : url_(std::move(url)), progress_(std::move(progress)) {}

// Only the session outlives a call. The connection and request handles are closed inside Request
// by Handle.
WinHttpClient::~WinHttpClient() {
  if (session_) wh::WinHttpCloseHandle(session_);
}

// When no status header was read, status_ is still empty and the caller gets "404". StatusToInt
// turns that into http_code 404, which IsTransferFailed counts as a failure.
std::wstring WinHttpClient::GetStatusCode() const { return status_.empty() ? L"404" : status_; }

void WinHttpClient::NotifyProgress(std::uint64_t received) {
  // Gives a percentage of the announced length; with no Content-Length (0) no callback is made.
  // Example: 512 bytes of 2048 gives 25.0.
  if (!progress_ || content_length_ == 0) return;
  progress_(static_cast<double>(received) * 100.0 / static_cast<double>(content_length_));
}

// Called only after a direct send has failed. With an auto-config URL it asks WinHttp for the
// proxy, sets it on the request and sends again, returning true only if that send succeeds. With a
// named proxy it only sets the proxy and returns false, so this try fails and the next TryOnce
// sends through it. With neither setting it returns false.
bool WinHttpClient::SendThroughUserProxy(wh::HINTERNET request) {
  wh::WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config;
  if (!wh::WinHttpGetIEProxyConfigForCurrentUser(&config)) {
    RecordError();
    return false;
  }
  if (!config.lpszAutoConfigUrl.empty()) {
    wh::WINHTTP_AUTOPROXY_OPTIONS options;
    options.dwFlags = wh::WINHTTP_AUTOPROXY_AUTO_DETECT | wh::WINHTTP_AUTOPROXY_CONFIG_URL;
    options.dwAutoDetectFlags = wh::WINHTTP_AUTO_DETECT_TYPE_DHCP;
    options.lpszAutoConfigUrl = config.lpszAutoConfigUrl;
    options.fAutoLogonIfChallenged = true;
    wh::WINHTTP_PROXY_INFO info;
    if (!wh::WinHttpGetProxyForUrl(session_, url_, options, &info)) {
      RecordError();
      return false;
    }
    // A failed WinHttpSetProxy is recorded, but the send is still attempted.
    if (!wh::WinHttpSetProxy(request, info)) RecordError();
    if (wh::WinHttpSendRequest(request, request_body_.size())) return true;
    RecordError();
    return false;
  }
  if (!config.lpszProxy.empty()) {
    wh::WINHTTP_PROXY_INFO info;
    info.dwAccessType = wh::WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info.lpszProxy = config.lpszProxy.substr(0, 259);
    info.lpszProxyBypass = config.lpszProxyBypass.substr(0, 259);
    if (!wh::WinHttpSetProxy(request, info)) RecordError();  // the next try sends through it
  }
  return false;
}

// Reports progress before each chunk and once at the end. It stops on a failed query, on no data
// available, on a zero-length read, on a sink that returns false, or on the cap. body_length_
// counts only the bytes passed to the sink or stored.
void WinHttpClient::ReadBody(wh::HINTERNET request) {
  std::uint64_t received = 0;
  std::string chunk;
  while (true) {
    std::size_t available = 0;
    if (!wh::WinHttpQueryDataAvailable(request, &available)) {
      RecordError();
      break;
    }
    NotifyProgress(received);
    if (available == 0) break;
    chunk.resize(std::min(available, kReadChunk));
    std::size_t read = 0;
    if (!wh::WinHttpReadData(request, chunk.data(), chunk.size(), &read)) {
      RecordError();
      break;
    }
    if (read == 0) break;
    // A sink that refuses the bytes keeps its own error (see DownloadWide); last_error_ is left as
    // it is.
    if (body_sink_) {
      if (!body_sink_(chunk.data(), read)) break;
    } else if (read > max_body_ - response_body_.size()) {
      // Set after TryOnce has cleared last_error_, so it survives even though the try still
      // returns true. Post reports it through last_error().
      last_error_ = kErrorFileTooLarge;
      body_over_ = true;
      break;
    } else {
      response_body_.append(chunk.data(), read);
    }
    received += read;
  }
  NotifyProgress(received);
  body_length_ = received;
}

// Returns true once a response has arrived, even if reading the body later fails. False lets
// Request's loop try again on the same handle.
bool WinHttpClient::TryOnce(wh::HINTERNET request, bool no_text) {
  if (!wh::WinHttpSendRequest(request, request_body_.size())) {
    RecordError();
    if (!SendThroughUserProxy(request)) return false;
  }
  // The request is on its way (directly or through the user's proxy): the errors of the sends
  // and tries before it no longer describe the outcome.
  last_error_ = 0;
  if (!request_body_.empty()) {
    std::size_t written = 0;
    // A failed write is recorded, but the try still waits for a response.
    if (!wh::WinHttpWriteData(request, request_body_.data(), request_body_.size(), &written)) {
      RecordError();
    }
  }
  if (!wh::WinHttpReceiveResponse(request)) {
    RecordError();
    return false;
  }
  std::wstring headers;
  // charset_ is overwritten only when a charset is found. content_length_ is set from each header
  // block that is read, and is 0 when it names no length.
  if (wh::WinHttpQueryHeaders(request, wh::WINHTTP_QUERY_RAW_HEADERS_CRLF, &headers)) {
    response_headers_ = headers;
    const std::wstring charset = FindCharset(headers);
    if (!charset.empty()) charset_ = charset;
    content_length_ = FindContentLength(headers);
  }
  std::wstring status;
  if (wh::WinHttpQueryHeaders(request, wh::WINHTTP_QUERY_STATUS_CODE, &status)) status_ = status;
  ReadBody(request);
  // Downloads pass no_text and skip decoding. A charset beginning with "utf-8" in any case
  // ("UTF-8" becomes "utf-8") is decoded as UTF-8. Any other charset, "utf8" included, is decoded
  // as GBK.
  if (!no_text) {
    const std::wstring lower = platform::text::ToLower(charset_);
    response_text_ = lower.rfind(L"utf-8", 0) == 0 ? platform::text::Utf8ToWide(response_body_)
                                                   : platform::text::GbkToWide(response_body_);
  }
  return true;
}

// Only "GET"/"get" and "POST"/"post" are accepted, so "Get" fails with ERROR_INVALID_PARAMETER.
// The abort check and timeouts are applied to the session on every call, and the session is kept
// for later calls.
bool WinHttpClient::Request(bool no_text, const std::wstring& verb) {
  if (url_.empty()) {
    last_error_ = kErrorPathNotFound;
    return false;
  }
  std::wstring method;
  if (verb == L"GET" || verb == L"get") {
    method = L"GET";
  } else if (verb == L"POST" || verb == L"post") {
    method = L"POST";
  } else {
    last_error_ = wh::ERROR_INVALID_PARAMETER;
    return false;
  }
  if (!session_) {
    session_ = wh::WinHttpOpen(user_agent_, wh::WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, L"", L"");
    if (!session_) {
      RecordError();
      return false;
    }
  }
  wh::WinHttpSetAbortCheck(session_, aborted_);
  wh::WinHttpSetTimeouts(session_, timeouts_.resolve_ms, timeouts_.connect_ms, timeouts_.send_ms,
                         timeouts_.receive_ms);
  wh::URL_COMPONENTS parts;
  if (!wh::WinHttpCrackUrl(url_, &parts)) return false;
  host_ = parts.host;
  Handle connection(wh::WinHttpConnect(session_, parts.host, parts.port));
  if (!connection) return false;
  // The secure flag is set only for an https URL; any other scheme gets a plain request.
  Handle request(wh::WinHttpOpenRequest(connection.get(), method, parts.url_path,
                                        parts.nScheme == wh::INTERNET_SCHEME_HTTPS
                                            ? wh::WINHTTP_FLAG_SECURE
                                            : 0));
  if (!request) return false;
  // Added once: adding them again on a later try would coalesce each value with itself.
  if (!request_headers_.empty() &&
      !wh::WinHttpAddRequestHeaders(request.get(), request_headers_,
                                    wh::WINHTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON)) {
    RecordError();
  }
  // The abort check is asked only after a failed try. After three failures, last_error_ holds the
  // last error recorded.
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (TryOnce(request.get(), no_text)) return true;
    if (aborted_ && aborted_()) {
      last_error_ = wh::ERROR_WINHTTP_OPERATION_CANCELLED;
      return false;
    }
  }
  return false;
}

// Maps the errno of a local file open, write or close to a Windows error number, so download
// failures share the kWinHttp layer. Example: ENOSPC gives kErrorDiskFull. Any errno not listed
// gives kErrorWriteFault.
std::uint32_t FileWriteError(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    case EROFS:
      return kErrorWriteProtect;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    case ENOENT:
    case ENOTDIR:
      return kErrorPathNotFound;
    default:
      return kErrorWriteFault;
  }
}

// The CgiMonitor is made before the transfer and reports the final Response. Because the file is
// opened on the first chunk, an answer with no body bytes leaves no file at path.
Response DownloadWide(const std::wstring& url, const std::wstring& path, std::uint64_t max_bytes,
                      ProgressCallback progress, std::optional<Timeouts> timeouts,
                      const AbortCheck& aborted) {
  CgiMonitor monitor(platform::text::WideToUtf8(url));
  WinHttpClient client(url, std::move(progress));
  if (timeouts) client.set_timeouts(*timeouts);
  // The body goes straight to the file; the file is made when the first bytes arrive, never
  // through a link planted under the name. More than max_bytes, or a file that does not take the
  // bytes, ends the reading with its own error.
  platform::files::File file;
  std::uint64_t written = 0;
  std::uint32_t file_error = 0;
  client.set_body_sink([&](const char* data, std::size_t size) {
    // written never exceeds max_bytes, so the subtraction cannot wrap. Example: max_bytes 100,
    // written 90 and a chunk of 20 gives 20 > 10, so the chunk is not written and the file keeps
    // 90 bytes.
    if (size > max_bytes - written) {
      file_error = kErrorFileTooLarge;
      return false;
    }
    std::error_code error;
    if (!file.valid()) {
      file = platform::files::File::Open(path, platform::files::File::Mode::kTruncate, &error);
      if (!file.valid()) {
        file_error = FileWriteError(error.value());
        return false;
      }
    }
    if (!file.Write(std::string_view(data, size), &error)) {
      file_error = FileWriteError(error.value());
      return false;
    }
    written += size;
    return true;
  });
  client.set_abort_check(aborted);
  // The return value is not needed: the outcome is read from the client's status, headers and
  // last_error afterwards.
  client.Request(true, L"GET");
  std::error_code close_error;
  // The file is closed only if it was opened. A close error counts only when no earlier file error
  // was set, so the first cause is kept.
  if (file.valid() && !file.Close(&close_error) && file_error == 0) file_error = FileWriteError(close_error.value());
  Response response;
  response.header = platform::text::WideToUtf8(client.response_headers());
  response.http_code = StatusToInt(client.GetStatusCode());
  // A file error takes precedence over the client's own error. SetError turns a code of 0 into
  // layer kNone.
  response.SetError(ErrorLayer::kWinHttp, static_cast<int>(file_error != 0 ? file_error : client.last_error()));
  monitor.Report(response);
  return response;
}

// Converts the UTF-8 url to wide text and leaves the rest to DownloadWide.
Response Download(const std::string& url, const std::wstring& path, std::uint64_t max_bytes,
                  ProgressCallback progress, std::optional<Timeouts> timeouts,
                  const AbortCheck& aborted) {
  return DownloadWide(platform::text::Utf8ToWide(url), path, max_bytes, std::move(progress), timeouts,
                      aborted);
}

// The signed headers are joined as key + value + CRLF. Since each key ends in ": ", a line reads
// "Content-Type: application/json\r\n". The map keeps them in byte-wise order of the keys.
Response Post(const std::string& url, const std::string& body, const AbortCheck& aborted,
              std::size_t max_body) {
  CgiMonitor monitor(url, body);
  WinHttpClient client(platform::text::Utf8ToWide(url), nullptr);
  client.set_abort_check(aborted);
  client.set_max_body(max_body);
  client.set_request_body(body);
  HeaderMap headers;
  BuildSignedHeaders(body, headers);
  std::wstring lines;
  for (const auto& [key, value] : headers) {
    lines += platform::text::Utf8ToWide(key) + platform::text::Utf8ToWide(value) + L"\r\n";
  }
  client.set_request_headers(lines);
  // no_text is false, so the answer is decoded by its charset into wide text and then re-encoded
  // below, meaning a GBK answer reaches response.body as UTF-8.
  client.Request(false, L"POST");
  Response response;
  response.http_code = StatusToInt(client.GetStatusCode());
  response.body = platform::text::WideToUtf8(client.response_text());
  response.header = platform::text::WideToUtf8(client.response_headers());
  response.SetError(ErrorLayer::kWinHttp, static_cast<int>(client.last_error()));
  // The error code kErrorFileTooLarge is already in last_error() here; this line only adds the cap
  // to the log.
  if (client.body_over()) APP_LOG("answer of {} is longer than its cap of {} bytes", base::LogText(url), max_body);
  monitor.Report(response);
  return response;
}

}  // namespace web_client::winhttp
