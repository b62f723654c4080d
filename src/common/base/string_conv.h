// Text conversions between UTF-8, wide text and the ANSI code page, and URL encoding.
// Whole strings, embedded NULs included; invalid input is replaced, never thrown on.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::wstring Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::wstring_view wide);
std::string WideToAnsi(std::wstring_view wide);  // the ANSI code page (GBK)

// Percent-encodes every byte except ASCII letters, digits and "-", ".", "_", "~"
// (upper-case hexadecimal; a space becomes %20).
std::string UrlEncode(std::string_view text);

}  // namespace base
