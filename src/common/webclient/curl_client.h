// The HTTP layer over libcurl: signed JSON posts to the store backend, a configurable post
// client, a download into a file and a multipart upload of a file. Every call is synchronous,
// makes and cleans up its own easy handle and never throws on a transport or HTTP error.
//
// Every handle follows the transport policy (platform::net::ApplyTransportPolicy): TLS peers
// and hosts verified (system CA bundle plus PLAYNOOK_CA_FILE), only http and https (redirects
// included), no proxy unless one is given. A transfer without a time-out of its own still gets
// the policy's connect time-out and low-speed limit (platform::net::DefaultTimeouts), so it
// cannot hang for ever.
//
// What a call takes in is bounded: response headers by the transport's header bounds, a body
// kept in memory by the caller's cap (max_body). An answer past a bound ends the transfer with
// CURLE_WRITE_ERROR (logged with the bound), like any network error.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/net/curl_handles.h"
#include "src/common/webclient/response.h"

namespace web_client::curl {

// A signed JSON POST (BuildSignedHeaders). Time-outs in milliseconds, 0 = none of its own.
// `aborted` (optional) is asked at least once a second; true ends the transfer with
// CURLE_ABORTED_BY_CALLBACK. At most max_body bytes of the answer are kept.
Response Post(const std::string& url, const std::string& body, int connect_timeout_ms,
              int timeout_ms, const AbortCheck& aborted = nullptr,
              std::size_t max_body = kDefaultMaxBodyBytes);

// One monitored POST with the given header list (borrowed). proxy empty = no proxy.
Response PerformPost(const std::string& url, curl_slist* headers, const std::string& body,
                     std::uint32_t connect_timeout_ms, std::uint32_t timeout_ms,
                     std::string proxy, const AbortCheck& aborted = nullptr,
                     std::size_t max_body = kDefaultMaxBodyBytes);

// "Name: value" lines in map order.
platform::net::CurlHeaderList MakeHeaderList(const std::map<std::string, std::string>& headers);

// One HEAD request that follows redirects, to tell why a server cannot be reached: error_code
// (a CURLcode), http_code and the headers, nothing else. Not monitored. Time-outs in
// milliseconds, 0 = none of its own; `aborted` (optional) ends it as in Post.
Response Probe(const std::string& url, int connect_timeout_ms, int timeout_ms,
               const AbortCheck& aborted = nullptr);

// GET url into the file at path (a Windows path; created or truncated, never through a link
// planted under the name). A file that cannot be opened (ELOOP for a link) gives an errno (layer
// kSystem), no transfer and no event. At most max_bytes are written (the size the caller
// expects): a longer body, announced or not, ends the transfer with CURLE_WRITE_ERROR, as does a
// write or close of the file that fails (a full disk). The file is left as written. `aborted`
// (optional) ends the transfer as in Post.
Response Download(const std::string& url, const std::wstring& path, std::uint64_t max_bytes,
                  const AbortCheck& aborted = nullptr);

// Multipart POST of the file at path (Windows path), streamed from the file: fields
// "cache-control:" = "no-cache" and "content-type:" = "multipart/form-data", then the part
// "file" with the file name "data". A file that cannot be opened (ELOOP for a link: a link at
// the name is never followed) gives an errno (layer kSystem), no transfer and no event. The
// monitor event names the file and its size, not its bytes. `aborted` (optional) ends the
// transfer as in Post.
Response UploadFile(const std::string& url, const std::wstring& path, const AbortCheck& aborted = nullptr);

// A configurable POST client for one request. Set url and body (and, if wanted, the other
// members), then call Post once.
class CurlClient {
 public:
  CurlClient();
  ~CurlClient();
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  Response Post();

  // The default before_request hook: signs body with sign_key and sets Zuz-Access-Nonce,
  // -Timestamp, -Signature and -Guid.
  static void SignRequest(CurlClient& client);

  std::int32_t nonce = 0;
  std::uint64_t timestamp = 0;
  std::string proxy;
  std::string business_id = "pc_kivo";
  std::string sign_key;  // defaults to RequestSignKey()
  std::int32_t connect_timeout_ms = 0;
  std::int32_t timeout_ms = 0;
  std::map<std::string, std::string> headers;
  std::string url;
  std::string body;
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  std::function<void(CurlClient&)> before_request;
};

}  // namespace web_client::curl
