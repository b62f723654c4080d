// ASCII case folding for protocol and file-system text (header names, digests, object-name
// prefixes, program names): A-Z match a-z; every other byte or character matches only itself.
// Locale-free, so the same on every machine.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

template <typename Char>
constexpr Char AsciiLower(Char c) {
  return c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c - Char('A') + Char('a')) : c;
}

std::string AsciiToLower(std::string_view s);

bool EqualsNoCaseAscii(std::string_view a, std::string_view b);
bool StartsWithNoCaseAscii(std::string_view s, std::string_view prefix);
bool ContainsNoCaseAscii(std::string_view hay, std::string_view needle);
bool ContainsNoCaseAscii(std::wstring_view hay, std::wstring_view needle);

}  // namespace platform::text
