// What the server says about the file before a download is planned.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>

namespace ranger {

struct FileInfo {
  bool accept_ranges = true;
  int64_t content_length = -1;  // -1: unknown
  std::string content_md5;
  std::string redirect_url;
};

// Owns one libcurl easy handle.
class ScopedCurl {
 public:
  ScopedCurl() : curl_(curl_easy_init()) {}
  ~ScopedCurl() {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
  }
  ScopedCurl(const ScopedCurl&) = delete;
  ScopedCurl& operator=(const ScopedCurl&) = delete;
  CURL* get() const { return curl_; }

 private:
  CURL* curl_;
};

// Body callback of the file-information request: accepts and drops every byte.
size_t FileInfoWriteBodyCallback(char* data, size_t size, size_t count, void* user);
// Header callback: reads Content-Length, Content-MD5 and Accept-Ranges into the FileInfo given as
// `user`. Each status line of a redirect chain starts the record afresh.
size_t FileInfoWriteHeaderCallback(char* line, size_t size, size_t count, void* user);

}  // namespace ranger
