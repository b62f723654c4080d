// Text conversions. Invalid input is replaced with U+FFFD (or '?' in GBK); nothing throws.
// std::wstring holds UTF-32 here; where a count of UTF-16 units or bytes matters, encode
// UTF-16LE explicitly.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

std::wstring Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::wstring_view wide);

// UTF-16LE bytes, without a terminating NUL unless the input holds one.
std::string WideToUtf16Le(std::wstring_view wide);
std::wstring Utf16LeToWide(std::string_view bytes);  // an odd trailing byte is dropped
std::u16string WideToUtf16(std::wstring_view wide);
std::wstring Utf16ToWide(std::u16string_view u16);

// The "ANSI code page": GBK (CP936).
std::string WideToGbk(std::wstring_view wide);
std::wstring GbkToWide(std::string_view gbk);

// ASCII/Unicode lower and upper case (simple mapping, the C.UTF-8 towlower rules).
std::wstring ToLower(std::wstring_view s);
std::wstring ToUpper(std::wstring_view s);
bool EqualsNoCase(std::wstring_view a, std::wstring_view b);

}  // namespace platform::text
