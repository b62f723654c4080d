// What the server says about the file before a download is planned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ranger {

struct FileInfo {
  bool accept_ranges = true;
  int64_t content_length = -1;  // -1: unknown
  std::string content_md5;
  std::string redirect_url;
};

// Body callback of the file-information request: accepts and drops every byte.
size_t FileInfoWriteBodyCallback(char* data, size_t size, size_t count, void* user);
// Header callback: reads Content-Length, Content-MD5 and Accept-Ranges into the FileInfo given as
// `user`. Each status line of a redirect chain starts the record afresh.
size_t FileInfoWriteHeaderCallback(char* line, size_t size, size_t count, void* user);

}  // namespace ranger
