#include "src/common/base/log_text.h"

#include <cstdint>

namespace base {
namespace {

// Length of the UTF-8 sequence at `s` and its code point; 0 when it is not valid UTF-8
// (overlong, a surrogate, past U+10FFFF, cut short).
std::size_t DecodeUtf8(std::string_view s, char32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, *cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, *cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, *cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (b & 0x3F);
  }
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return len;
}

// Code points that end a line or change how the rest of it reads.
bool IsLineControl(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) ||                     // C1, NEL among them
         cp == 0x2028 || cp == 0x2029 ||                   // line and paragraph separators
         cp == 0x200E || cp == 0x200F || cp == 0x061C ||   // direction marks
         (cp >= 0x202A && cp <= 0x202E) ||                 // embeddings and overrides
         (cp >= 0x2066 && cp <= 0x2069);                   // isolates
}

}  // namespace

std::string EscapeLogText(std::string_view text, std::size_t max) {
  std::string out;
  out.reserve(text.size() < max ? text.size() : max);
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t len = DecodeUtf8(text.substr(i), &cp);
    std::string unit;
    if (len == 0) {
      len = 1;
      unit = fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
    } else if (cp == '\n') {
      unit = "\\n";
    } else if (cp == '\r') {
      unit = "\\r";
    } else if (cp == '\t') {
      unit = "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
      unit = fmt::format("\\x{:02X}", static_cast<unsigned>(cp));
    } else if (IsLineControl(cp)) {
      unit = fmt::format("\\u{{{:04X}}}", static_cast<std::uint32_t>(cp));
    } else {
      unit.assign(text.substr(i, len));
    }
    if (out.size() + unit.size() > max) break;
    out += unit;
    i += len;
  }
  if (i < text.size()) fmt::format_to(std::back_inserter(out), "... ({} of {} bytes left out)", text.size() - i, text.size());
  return out;
}

}  // namespace base
