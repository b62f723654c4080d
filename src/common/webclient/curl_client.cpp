#include "src/common/webclient/curl_client.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/files/file_info.h"
#include "platform/files/path.h"
#include "platform/machine/win_path.h"
#include "platform/net/transport.h"
#include "platform/text/text.h"
#include "src/common/base/app_logger.h"
#include "src/common/webclient/backend_settings.h"
#include "src/common/webclient/cgi_monitor.h"
#include "src/common/base/device_id.h"
#include "src/common/webclient/signed_headers.h"

namespace web_client::curl {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const {
    if (file) std::fclose(file);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The transport policy with the caller's connect time-out (else the default), the caller's
// total time-out and the default low-speed limit; no proxy unless one is given.
void ApplyCommonOptions(CURL* curl, long connect_timeout_ms, long timeout_ms,
                        const std::string& proxy) {
  platform::net::Timeouts timeouts = platform::net::DefaultTimeouts();
  if (connect_timeout_ms > 0) timeouts.connect_ms = connect_timeout_ms;
  timeouts.total_ms = timeout_ms > 0 ? timeout_ms : 0;
  platform::net::ApplyTransportPolicy(curl, timeouts);
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
}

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
  std::FILE* file = nullptr;
  std::uint64_t limit = 0;
  std::uint64_t written = 0;
};

// Refuses (ends the transfer with CURLE_WRITE_ERROR) a piece that would pass the limit or that
// the file does not take in full.
std::size_t WriteFileCallback(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<DownloadSink*>(user);
  const std::size_t n = size * count;
  if (n > sink->limit - sink->written) return 0;
  if (std::fwrite(data, 1, n, sink->file) != n) return 0;
  sink->written += n;
  return n;
}

std::size_t ReadFileCallback(char* buffer, std::size_t size, std::size_t count, void* file) {
  auto* f = static_cast<std::FILE*>(file);
  const std::size_t n = std::fread(buffer, 1, size * count, f);
  if (n == 0 && std::ferror(f)) return CURL_READFUNC_ABORT;
  return n;
}

int SeekFileCallback(void* file, curl_off_t offset, int origin) {
  return std::fseek(static_cast<std::FILE*>(file), static_cast<long>(offset), origin) == 0
             ? CURL_SEEKFUNC_OK
             : CURL_SEEKFUNC_FAIL;
}

// Opens a Windows path with the C library; errno tells why not.
File OpenFile(const std::wstring& path, const char* mode) {
  const platform::files::NativePath native = platform::files::ToNative(path);
  if (native.empty()) {
    errno = ENOENT;
    return nullptr;
  }
  return File(std::fopen(native.c_str(), mode));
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

// Sets the headers callback (and the body callback when `keep_body`) of `curl` to `in`.
void Receive(CURL* curl, Reception* in, bool keep_body) {
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, WriteHeaderCallback);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, in);
  if (!keep_body) return;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBodyCallback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, in);
}

// Runs the transfer and records its result and status in the response; a bound that ended it
// is logged.
void Perform(CURL* curl, const Reception& in, const std::string& url) {
  Response& response = in.response;
  response.SetError(ErrorLayer::kCurl, static_cast<int>(curl_easy_perform(curl)));
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  response.http_code = static_cast<int>(code);
  if (in.body_over) APP_LOG("answer of {} is longer than its cap of {} bytes", url, in.max_body);
  if (in.header_over) {
    APP_LOG("answer of {} has a header line over {} bytes or more than {} lines", url,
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
  platform::net::CurlEasy curl = platform::net::NewCurlEasy();
  if (!curl) {
    response.SetError(ErrorLayer::kCurl, CURLE_FAILED_INIT);
    monitor.Report(response);
    return response;
  }
  CURL* c = curl.get();
  Reception in(response, max_body);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  Receive(c, &in, true);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  ApplyCommonOptions(c, static_cast<long>(connect_timeout_ms), static_cast<long>(timeout_ms),
                     proxy);
  SetAbortCheck(c, &aborted);
  Perform(c, in, url);
  curl.reset();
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
  platform::net::CurlEasy curl = platform::net::NewCurlEasy();
  if (!curl) {
    response.SetError(ErrorLayer::kCurl, CURLE_FAILED_INIT);
    return response;
  }
  CURL* c = curl.get();
  platform::net::Timeouts timeouts;
  timeouts.connect_ms = std::max(connect_timeout_ms, 0);
  timeouts.total_ms = std::max(timeout_ms, 0);
  platform::net::ApplyTransportPolicy(c, timeouts);
  Reception in(response);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  Receive(c, &in, false);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, DiscardCallback);
  SetAbortCheck(c, &aborted);
  Perform(c, in, url);
  return response;
}

Response Download(const std::string& url, const std::wstring& path, std::uint64_t max_bytes,
                  const AbortCheck& aborted) {
  CgiMonitor monitor(url);
  Response response;
  File file = OpenFile(path, "wb");
  if (!file) {
    response.SetError(ErrorLayer::kSystem, errno);
    APP_LOG("download target cannot be opened: {}", DescribeError(response));
    return response;
  }
  platform::net::CurlEasy curl = platform::net::NewCurlEasy();
  if (!curl) {
    response.SetError(ErrorLayer::kCurl, CURLE_FAILED_INIT);
    monitor.Report(response);
    return response;
  }
  CURL* c = curl.get();
  DownloadSink sink{file.get(), max_bytes};
  Reception in(response);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteFileCallback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  Receive(c, &in, false);
  ApplyCommonOptions(c, 0, 0, std::string());
  SetAbortCheck(c, &aborted);
  Perform(c, in, url);
  // What the stream still held must reach the disk too.
  if (std::fclose(file.release()) != 0 && response.error_code == CURLE_OK) {
    response.SetError(ErrorLayer::kCurl, CURLE_WRITE_ERROR);
  }
  curl.reset();
  monitor.Report(response);
  return response;
}

Response UploadFile(const std::string& url, const std::wstring& path, const AbortCheck& aborted) {
  Response response;
  File file = OpenFile(path, "rb");
  if (!file) {
    response.SetError(ErrorLayer::kSystem, errno);
    APP_LOG("upload file open failed, {}", DescribeError(response));
    return response;
  }
  std::error_code size_error;
  const std::uint64_t size = platform::files::FileSize(path, &size_error).value_or(0);
  if (size_error) {
    response.SetError(ErrorLayer::kSystem, size_error.value());
    APP_LOG("upload file size unknown, {}", DescribeError(response));
    return response;
  }
  platform::net::CurlEasy curl = platform::net::NewCurlEasy();
  platform::net::CurlMime mime(curl ? curl_mime_init(curl.get()) : nullptr);
  const nlohmann::json summary = {
      {"file", platform::text::WideToUtf8(platform::machine::winpath::FileName(path))}, {"size", size}};
  CgiMonitor monitor(url, summary.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!curl || !mime) {
    response.SetError(ErrorLayer::kCurl, CURLE_FAILED_INIT);
    monitor.Report(response);
    return response;
  }
  CURL* c = curl.get();
  curl_mimepart* part = curl_mime_addpart(mime.get());
  curl_mime_name(part, "cache-control:");
  curl_mime_data(part, "no-cache", CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(mime.get());
  curl_mime_name(part, "content-type:");
  curl_mime_data(part, "multipart/form-data", CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(mime.get());
  curl_mime_name(part, "file");
  curl_mime_data_cb(part, static_cast<curl_off_t>(size), ReadFileCallback, SeekFileCallback,
                    nullptr, file.get());
  curl_mime_filename(part, "data");

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  Reception in(response);
  Receive(c, &in, false);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, DiscardCallback);
  ApplyCommonOptions(c, 0, 0, std::string());
  SetAbortCheck(c, &aborted);
  Perform(c, in, url);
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
  APP_LOG("dravo url {} proxy_ {}", url, proxy);
  headers["Content-Type"] = "application/json";
  headers["Content-Length"] = std::to_string(body.size());
  headers["Zuz-Access-Businessid"] = business_id;
  const platform::net::CurlHeaderList list = MakeHeaderList(headers);
  return PerformPost(url, list.get(), body, static_cast<std::uint32_t>(std::max(connect_timeout_ms, 0)),
                     static_cast<std::uint32_t>(std::max(timeout_ms, 0)), proxy, nullptr, max_body_bytes);
}

}  // namespace web_client::curl
