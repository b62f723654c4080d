/*
 * Parses the headers of the file-information request into a FileInfo one line at a time, and
 * discards the body. Both callbacks return the full byte count, so libcurl never aborts the
 * transfer.
 */
#include "src/common/ranger/file_info.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/text/ascii.h"
#include "src/common/ranger/file_util.h"

namespace ranger {

size_t FileInfoWriteBodyCallback(char*, size_t size, size_t count, void*) { return size * count; }

size_t FileInfoWriteHeaderCallback(char* line, size_t size, size_t count, void* user) {
  const size_t total = size * count;
  auto* info = static_cast<FileInfo*>(user);
  if (info == nullptr || line == nullptr) return total;
  std::string text(line, total);
  if (text.compare(0, 5, "HTTP/") == 0) {
    // A later response of a redirect chain must not inherit the headers of an earlier one.
    *info = FileInfo{};
    return total;
  }
  size_t colon = text.find(": ");
  // A line without ": ", such as the blank line ending the headers, is ignored.
  if (colon == std::string::npos) return total;
  std::string name = platform::text::AsciiToLower(text.substr(0, colon));
  std::string value = text.substr(colon + 2);
  // The value still ends in the CRLF line break, so two characters are cut.
  if (value.size() >= 2) value.resize(value.size() - 2);
  if (name == "content-length") {
    errno = 0;
    char* stop = nullptr;
    long long length = std::strtoll(value.c_str(), &stop, 10);
    // Text with no digits, an overflow or a negative length keeps the earlier value.
    if (errno == 0 && stop != value.c_str() && length >= 0) info->content_length = length;
  } else if (name == "content-md5") {
    info->content_md5 = value;
  } else if (name == "accept-ranges") {
    // Only an explicit "none" turns ranges off; a missing header keeps the default true.
    if (platform::text::EqualsNoCaseAscii(value, "none")) info->accept_ranges = false;
  }
  return total;
}

}  // namespace ranger
