/*
 * Compares and searches ASCII text without regard to case by lowering each character through
 * AsciiLower. The char and wchar_t versions share one template search.
 */
#include "platform/text/ascii.h"

#include <algorithm>

namespace platform::text {
namespace {

template <typename Char>
bool SameNoCase(Char a, Char b) {
  return AsciiLower(a) == AsciiLower(b);
}

template <typename Char>
bool Contains(std::basic_string_view<Char> hay, std::basic_string_view<Char> needle) {
  // An empty needle is always found. The extra test covers an empty haystack, where search returns
  // begin, which equals end.
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), SameNoCase<Char>) != hay.end() ||
         needle.empty();
}

}  // namespace

std::string AsciiToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualsNoCaseAscii(std::string_view a, std::string_view b) {
  // Checking sizes first keeps std::equal from reading past the end of b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), SameNoCase<char>);
}

bool StartsWithNoCaseAscii(std::string_view s, std::string_view prefix) {
  // A prefix longer than s is false. "global\\x" starts with "Global\\".
  return s.size() >= prefix.size() && EqualsNoCaseAscii(s.substr(0, prefix.size()), prefix);
}

bool ContainsNoCaseAscii(std::string_view hay, std::string_view needle) { return Contains(hay, needle); }

bool ContainsNoCaseAscii(std::wstring_view hay, std::wstring_view needle) { return Contains(hay, needle); }

}  // namespace platform::text
