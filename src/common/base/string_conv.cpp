/*
 * Thin wrappers over the platform's text conversions, with the ANSI form produced as GBK. Also a
 * percent encoder that works byte by byte on UTF-8 input.
 */
#include "src/common/base/string_conv.h"

#include "platform/text/text.h"

namespace base {

std::wstring Utf8ToWide(std::string_view utf8) { return platform::text::Utf8ToWide(utf8); }
std::string WideToUtf8(std::wstring_view wide) { return platform::text::WideToUtf8(wide); }
std::string WideToAnsi(std::wstring_view wide) { return platform::text::WideToGbk(wide); }

std::string UrlEncode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Iterating as unsigned bytes keeps c >> 4 within 0..15 for high bytes, so 0xE4 becomes "%E4".
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace base
