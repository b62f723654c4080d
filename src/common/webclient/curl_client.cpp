#include "src/common/webclient/curl_client.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/files/open_file.h"
#include "platform/machine/win_path.h"
#include "platform/net/transport.h"
#include "platform/text/text.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/log_text.h"
#include "src/common/webclient/backend_settings.h"
#include "src/common/webclient/cgi_monitor.h"
#include "src/common/base/device_id.h"
#include "src/common/webclient/signed_headers.h"

namespace web_client::curl {
namespace {

namespace files = platform::files;

int AbortProgressCallback(void* aborted, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const AbortCheck*>(aborted))() ? 1 : 0;
}

// Makes `aborted` end the transfer of `curl` (nothing when it is empty); it must outlive it.
void SetAbortCheck(CURL* curl, const AbortCheck* aborted) {
  if (!aborted || !*aborted) return;
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortProgressCallback);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<AbortCheck*>(aborted));
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

std::size_t DiscardCallback(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

// The file of a download and the most bytes it may take.
struct DownloadSink {
  files::File* file = nullptr;
  std::uint64_t limit = 0;
  std::uint64_t written = 0;
};

// Refuses (ends the transfer with CURLE_WRITE_ERROR) a piece that would pass the limit or that
// the file does not take in full.
std::size_t WriteFileCallback(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<DownloadSink*>(user);
  const std::size_t n = size * count;
  if (n > sink->limit - sink->written) return 0;
  if (!sink->file->Write(std::string_view(data, n))) return 0;
  sink->written += n;
  return n;
}

std::size_t ReadFileCallback(char* buffer, std::size_t size, std::size_t count, void* file) {
  const long n = static_cast<files::File*>(file)->Read(buffer, size * count);
  return n < 0 ? CURL_READFUNC_ABORT : static_cast<std::size_t>(n);
}

int SeekFileCallback(void* file, curl_off_t offset, int origin) {
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  return static_cast<files::File*>(file)->Seek(static_cast<std::uint64_t>(offset)) ? CURL_SEEKFUNC_OK
                                                                                     : CURL_SEEKFUNC_FAIL;
}

// What one transfer takes in: the body (up to max_body bytes, when it keeps one) and the header
// lines (within the transport's header bounds). Past a bound the callback refuses the piece,
// which ends the transfer with CURLE_WRITE_ERROR.
struct Reception {
  explicit Reception(Response& r, std::size_t max = 0) : response(r), max_body(max) {}
  Response& response;
  std::size_t max_body;
  platform::net::HeaderBound header_bound;
  bool body_over = false;
  bool header_over = false;
};

std::size_t WriteBodyCallback(char* data, std::size_t size, std::size_t count, void* user) {
  auto* in = static_cast<Reception*>(user);
  const std::size_t n = size * count;
  if (n > in->max_body - in->response.body.size()) {
    in->body_over = true;
    return 0;
  }
  in->response.body.append(data, n);
  return n;
}

std::size_t WriteHeaderCallback(char* data, std::size_t size, std::size_t count, void* user) {
  auto* in = static_cast<Reception*>(user);
  const std::size_t n = size * count;
  if (in->header_bound.Take(n) != platform::net::HeaderBound::Verdict::kTaken) {
    in->header_over = true;
    return 0;
  }
  in->response.header.append(data, n);
  return n;
}

// How a transfer's handle is set up, besides its URL, what it takes in and its abort check.
struct Setup {
  long connect_timeout_ms = 0;  // 0: the transport's default
  long timeout_ms = 0;          // 0: none of its own
  bool follow_redirects = false;
  bool keep_body = false;  // the body into the Reception; else dropped (unless the caller sets a sink)
  std::string proxy;       // empty: none
};

// An easy handle for one transfer of `url`, set up as every call of this file sets its handles:
// the transport policy with the caller's connect time-out (else the default), its total time-out
// and the default low-speed limit; no proxy unless one is given; the header lines (and, with
// keep_body, the body) taken into `in`; `aborted` (which outlives the handle) asked. Null, with
// CURLE_FAILED_INIT in the response, when libcurl makes none.
platform::net::CurlEasy NewTransfer(const std::string& url, Reception& in, const AbortCheck& aborted,
                                    const Setup& setup = Setup()) {
  platform::net::CurlEasy curl = platform::net::NewCurlEasy();
  if (!curl) {
    in.response.SetError(ErrorLayer::kCurl, CURLE_FAILED_INIT);
    return curl;
  }
  CURL* c = curl.get();
  platform::net::Timeouts timeouts = platform::net::DefaultTimeouts();
  if (setup.connect_timeout_ms > 0) timeouts.connect_ms = setup.connect_timeout_ms;
  timeouts.total_ms = std::max(setup.timeout_ms, 0L);
  platform::net::ApplyTransportPolicy(c, timeouts);
  curl_easy_setopt(c, CURLOPT_PROXY, setup.proxy.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, setup.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, WriteHeaderCallback);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &in);
  if (setup.keep_body) {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBodyCallback);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &in);
  } else {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, DiscardCallback);
  }
  SetAbortCheck(c, &aborted);
  return curl;
}

// Runs the transfer and records its result and status in the response; a bound that ended it
// is logged.
void Perform(CURL* curl, const Reception& in, const std::string& url) {
  Response& response = in.response;
  response.SetError(ErrorLayer::kCurl, static_cast<int>(curl_easy_perform(curl)));
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  response.http_code = static_cast<int>(code);
  if (in.body_over) APP_LOG("answer of {} is longer than its cap of {} bytes", base::LogText(url), in.max_body);
  if (in.header_over) {
    APP_LOG("answer of {} has a header line over {} bytes or more than {} lines", base::LogText(url),
            platform::net::kMaxHeaderLineBytes, platform::net::kMaxHeaderLines);
  }
}

}  // namespace

platform::net::CurlHeaderList MakeHeaderList(const std::map<std::string, std::string>& headers) {
  platform::net::CurlHeaderList list;
  for (const auto& [name, value] : headers) list.Append(fmt::format("{}: {}", name, value));
  return list;
}

Response PerformPost(const std::string& url, curl_slist* headers, const std::string& body,
                     std::uint32_t connect_timeout_ms, std::uint32_t timeout_ms,
                     std::string proxy, const AbortCheck& aborted, std::size_t max_body) {
  CgiMonitor monitor(url, body);
  Response response;
  Reception in(response, max_body);
  Setup setup;
  setup.connect_timeout_ms = static_cast<long>(connect_timeout_ms);
  setup.timeout_ms = static_cast<long>(timeout_ms);
  setup.follow_redirects = true;
  setup.keep_body = true;
  setup.proxy = std::move(proxy);
  platform::net::CurlEasy curl = NewTransfer(url, in, aborted, setup);
  if (curl) {
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    Perform(c, in, url);
    curl.reset();
  }
  monitor.Report(response);
  return response;
}

Response Post(const std::string& url, const std::string& body, int connect_timeout_ms,
              int timeout_ms, const AbortCheck& aborted, std::size_t max_body) {
  HeaderMap headers;
  BuildSignedHeaders(body, headers);
  platform::net::CurlHeaderList list;
  for (const auto& [key, value] : headers) list.Append(fmt::format("{}{}", key, value));
  return PerformPost(url, list.get(), body, static_cast<std::uint32_t>(std::max(connect_timeout_ms, 0)),
                     static_cast<std::uint32_t>(std::max(timeout_ms, 0)), std::string(), aborted, max_body);
}

Response Probe(const std::string& url, int connect_timeout_ms, int timeout_ms, const AbortCheck& aborted) {
  Response response;
  Reception in(response);
  Setup setup;
  setup.connect_timeout_ms = connect_timeout_ms;
  setup.timeout_ms = timeout_ms;
  setup.follow_redirects = true;
  platform::net::CurlEasy curl = NewTransfer(url, in, aborted, setup);
  if (!curl) return response;
  curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  Perform(curl.get(), in, url);
  return response;
}

Response Download(const std::string& url, const std::wstring& path, std::uint64_t max_bytes,
                  const AbortCheck& aborted) {
  CgiMonitor monitor(url);
  Response response;
  // Never through a link planted under the name.
  std::error_code open_error;
  files::File file = files::File::Open(path, files::File::Mode::kTruncate, &open_error);
  if (!file.valid()) {
    response.SetError(ErrorLayer::kSystem, open_error.value());
    APP_LOG("download target cannot be opened: {}", DescribeError(response));
    return response;
  }
  Reception in(response);
  platform::net::CurlEasy curl = NewTransfer(url, in, aborted);
  if (curl) {
    DownloadSink sink{&file, max_bytes};
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, WriteFileCallback);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    Perform(curl.get(), in, url);
    curl.reset();
  }
  // A close that reports a failed write fails the transfer too.
  if (!file.Close() && response.error_code == CURLE_OK) response.SetError(ErrorLayer::kCurl, CURLE_WRITE_ERROR);
  monitor.Report(response);
  return response;
}

Response UploadFile(const std::string& url, const std::wstring& path, const AbortCheck& aborted) {
  Response response;
  // Never through a link planted under the name; the size is the opened file's.
  std::error_code open_error;
  files::File file = files::File::Open(path, files::File::Mode::kRead, &open_error);
  if (!file.valid()) {
    response.SetError(ErrorLayer::kSystem, open_error.value());
    APP_LOG("upload file open failed, {}", DescribeError(response));
    return response;
  }
  const std::optional<std::uint64_t> size = file.Size();
  if (!size) {
    response.SetError(ErrorLayer::kSystem, errno != 0 ? errno : EIO);
    APP_LOG("upload file size unknown, {}", DescribeError(response));
    return response;
  }
  const nlohmann::json summary = {
      {"file", platform::text::WideToUtf8(platform::machine::winpath::FileName(path))}, {"size", *size}};
  CgiMonitor monitor(url, summary.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  Reception in(response);
  platform::net::CurlEasy curl = NewTransfer(url, in, aborted);
  platform::net::CurlMime mime(curl ? curl_mime_init(curl.get()) : nullptr);
  if (!mime) {
    response.SetError(ErrorLayer::kCurl, CURLE_FAILED_INIT);
    monitor.Report(response);
    return response;
  }
  curl_mimepart* part = curl_mime_addpart(mime.get());
  curl_mime_name(part, "cache-control:");
  curl_mime_data(part, "no-cache", CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(mime.get());
  curl_mime_name(part, "content-type:");
  curl_mime_data(part, "multipart/form-data", CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(mime.get());
  curl_mime_name(part, "file");
  curl_mime_data_cb(part, static_cast<curl_off_t>(*size), ReadFileCallback, SeekFileCallback, nullptr, &file);
  curl_mime_filename(part, "data");
  curl_easy_setopt(curl.get(), CURLOPT_MIMEPOST, mime.get());
  Perform(curl.get(), in, url);
  curl.reset();
  mime.reset();
  monitor.Report(response);
  return response;
}

CurlClient::CurlClient() : sign_key(RequestSignKey()), before_request(&CurlClient::SignRequest) {}

CurlClient::~CurlClient() = default;

void CurlClient::SignRequest(CurlClient& client) {
  const std::string signature = MakeSignature(client.body, client.timestamp, client.sign_key,
                                              static_cast<std::uint32_t>(client.nonce));
  client.headers["Zuz-Access-Nonce"] = std::to_string(static_cast<std::uint32_t>(client.nonce));
  client.headers["Zuz-Access-Timestamp"] = std::to_string(client.timestamp);
  client.headers["Zuz-Access-Signature"] = signature;
  client.headers["Zuz-Access-Guid"] = base::pral_guid::GetDeviceGuid();
}

Response CurlClient::Post() {
  timestamp = NowMs();
  nonce = RequestRandom();
  if (before_request) before_request(*this);
  APP_LOG("dravo url {} proxy_ {}", base::LogText(url), proxy);
  headers["Content-Type"] = "application/json";
  headers["Content-Length"] = std::to_string(body.size());
  headers["Zuz-Access-Businessid"] = business_id;
  const platform::net::CurlHeaderList list = MakeHeaderList(headers);
  return PerformPost(url, list.get(), body, static_cast<std::uint32_t>(std::max(connect_timeout_ms, 0)),
                     static_cast<std::uint32_t>(std::max(timeout_ms, 0)), proxy, nullptr, max_body_bytes);
}

}  // namespace web_client::curl
