/*
 * Parses a colour by trimming blanks and tabs, dropping a "#" or "0x" prefix, and reading exactly
 * six or eight hex digits.
 */
#include "platform/ui_kit/color.h"

namespace ui {

std::optional<std::uint32_t> ParseColor(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (!text.empty() && text.front() == '#') {
    text.remove_prefix(1);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  if (text.size() != 6 && text.size() != 8) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    value = (value << 4) | static_cast<std::uint32_t>(digit);
  }
  // Six-digit forms are made opaque, so "#336699" becomes 0xFF336699.
  if (text.size() == 6) value |= 0xFF000000u;
  return value;
}

}  // namespace ui
