// RAII holders of libcurl's handles: easy, multi, share, MIME and header list. Handles are
// made through New*(), which sets libcurl's process-wide state up once (and never tears it
// down: a thread may still be using it while the process ends).
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace platform::net {

struct CurlEasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct CurlShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
struct CurlMimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlShare = std::unique_ptr<CURLSH, CurlShareDeleter>;
using CurlMime = std::unique_ptr<curl_mime, CurlMimeDeleter>;

// Sets libcurl's process-wide state up (OpenSSL's among it), as the first New*() would; any
// thread: a New*() called meanwhile waits for it. Start-up runs it beside other work.
void InitializeCurl();

// Null when libcurl cannot make one.
CurlEasy NewCurlEasy();
CurlMulti NewCurlMulti();
CurlShare NewCurlShare();

// The header lines of one request ("Name: value"), freed with the holder. A handle that uses
// the list must be done with it (cleaned up, or given another list) before the holder goes.
class CurlHeaderList {
 public:
  CurlHeaderList() = default;
  ~CurlHeaderList() { Clear(); }
  CurlHeaderList(CurlHeaderList&& other) noexcept : head_(other.head_) { other.head_ = nullptr; }
  CurlHeaderList& operator=(CurlHeaderList&& other) noexcept;
  CurlHeaderList(const CurlHeaderList&) = delete;
  CurlHeaderList& operator=(const CurlHeaderList&) = delete;

  // Adds one line at the end; false (the list unchanged) when libcurl cannot.
  bool Append(const std::string& line);
  void Clear();
  bool empty() const { return head_ == nullptr; }
  // For CURLOPT_HTTPHEADER; null when empty.
  curl_slist* get() const { return head_; }

 private:
  curl_slist* head_ = nullptr;
};

}  // namespace platform::net
