#include "platform/facts/host_text.h"

#include "platform/host/host_files.h"

namespace platform::facts::internal {

std::optional<std::string> ReadWholeLines(std::string_view absolute, size_t max_bytes) {
  auto text = host::ReadHostFile(absolute, max_bytes + 1);
  if (!text) return std::nullopt;
  if (text->size() > max_bytes) {
    text->resize(max_bytes);
    const size_t last_break = text->rfind('\n');
    text->resize(last_break == std::string::npos ? 0 : last_break + 1);
  }
  return text;
}

std::optional<std::string> ReadFirstLine(std::string_view absolute, size_t max_bytes) {
  auto text = host::ReadHostFile(absolute, max_bytes);
  if (!text) return std::nullopt;
  text->resize(FirstLine(*text).size());
  return text;
}

std::string_view FirstLine(std::string_view text) {
  const size_t end = text.find('\n');
  return end == std::string_view::npos ? text : text.substr(0, end);
}

}  // namespace platform::facts::internal
