/*
 * Bounded text helpers: each read goes through host::ReadHostFile with a byte cap and is then cut
 * to whole lines or to the first line, and the view helpers split and trim that text without
 * copying it.
 */
#include "platform/facts/host_text.h"

#include "platform/host/host_files.h"

namespace platform::facts::internal {

std::optional<std::string> ReadWholeLines(std::string_view absolute, size_t max_bytes) {
  // One extra byte is asked for so that a file longer than the bound can be told apart from one
  // that fits exactly.
  auto text = host::ReadHostFile(absolute, max_bytes + 1);
  if (!text) return std::nullopt;
  if (text->size() > max_bytes) {
    text->resize(max_bytes);
    const size_t last_break = text->rfind('\n');
    // With max_bytes 10 and "abc\ndefghijkl", the cut keeps "abc\n"; a bound with no break inside
    // gives an empty string, not nullopt.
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

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view NextField(std::string_view& line) {
  while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
  size_t end = 0;
  while (end < line.size() && !IsBlank(line[end])) ++end;
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

}  // namespace platform::facts::internal
