/*
 * Validates UTF-8 by hand and uses that check to decide whether text is kept as it is or converted
 * from GBK. Parameter merges can route each value through the same choice.
 */
#include "analytics_sdk/report/utils/utf8_string.h"

#include <stdexcept>

#include "platform/text/text.h"

namespace Vintor::utils {

bool Utf8String::Validate(std::string_view text, size_t* code_points) {
  size_t count = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  // Checks that position `at` exists and that its byte lies in [lo, hi], so truncated sequences
  // fail instead of reading past the end.
  auto cont = [&](size_t at, unsigned lo, unsigned hi) {
    return at < n && p[at] >= lo && p[at] <= hi;
  };
  while (i < n) {
    unsigned c = p[i];
    size_t len;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC0 && c <= 0xDF) {
      if (!cont(i + 1, 0x80, 0xBF)) return false;
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      // Per the UTF-8 standard, narrowing the second byte after E0, ED, F0 and F4 rejects overlong
      // forms, surrogates and code points above U+10FFFF. Example: C3 A9 passes as one two-byte
      // code point.
      unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
      unsigned hi = c == 0xED ? 0x9F : 0xBF;
      if (!cont(i + 1, lo, hi) || !cont(i + 2, 0x80, 0xBF)) return false;
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      unsigned lo = c == 0xF0 ? 0x90 : 0x80;
      unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
      if (!cont(i + 1, lo, hi) || !cont(i + 2, 0x80, 0xBF) || !cont(i + 3, 0x80, 0xBF)) return false;
      len = 4;
    } else {
      return false;
    }
    ++count;
    i += len;
  }
  if (code_points) *code_points = count;
  return true;
}

Utf8String& Utf8String::operator=(std::string_view text) {
  size_t count = 0;
  // Validation runs before assignment, so a throw leaves the previous text and count unchanged.
  if (!Validate(text, &count)) throw std::invalid_argument("Invalid UTF-8 string\n");
  text_.assign(text);
  code_points_ = count;
  return *this;
}

std::string AnsiToUtf8(std::string_view text) {
  if (text.empty()) return std::string();
  Utf8String s;
  try {
    s = text;
  } catch (const std::invalid_argument&) {
  }
  // The text is non-empty here, so a nonzero count means it was valid UTF-8.
  if (s.code_points() > 0) return std::string(text);
  // Up to the first zero byte, as the C-string conversion sees it.
  std::string_view ansi = text.substr(0, text.find('\0'));
  std::string converted = platform::text::WideToUtf8(platform::text::GbkToWide(ansi));
  Utf8String out;
  try {
    // c_str stops the view at the converted text's first zero byte.
    out = std::string_view(converted.c_str());
  } catch (const std::invalid_argument&) {
  }
  if (out.code_points() > 0) return out.str();
  return "Invalid UTF-8 String";
}

std::wstring Utf8ToWide(std::string_view text) { return platform::text::Utf8ToWide(text); }
std::string WideToUtf8(std::wstring_view text) { return platform::text::WideToUtf8(text); }

void MergeParams(ParamMap& target, const ParamMap& source, bool convert) {
  // An existing key in the target is overwritten by the source's value.
  for (const auto& [key, value] : source) target[key] = convert ? AnsiToUtf8(value) : value;
}

}  // namespace Vintor::utils
