/*
 * Tests conversions between UTF-8, wide strings, UTF-16LE and GBK, and case folding of wide
 * strings. Invalid input decodes to U+FFFD, and a character GBK cannot encode becomes "?".
 */
#include "platform/text/text.h"

#include <gtest/gtest.h>

namespace t = platform::text;

TEST(Text, Utf8RoundTripTable) {
  const char* cases[] = {"", "abc", "安装程序", "\xF0\x9F\x8E\xAE game", "Ä ö ß"};
  for (const char* s : cases) EXPECT_EQ(t::WideToUtf8(t::Utf8ToWide(s)), s);
}

TEST(Text, InvalidUtf8IsReplaced) {
  struct Case { std::string in; std::wstring out; } cases[] = {
      {"a\xFF" "b", L"a\uFFFDb"},
      {"\xC3", L"\uFFFD"},                 // truncated sequence
      {"\xE6\x9C", L"\uFFFD"},             // truncated three-byte sequence
      {"\xC0\xAF", L"\uFFFD"},             // overlong
      {"\xED\xA0\x80", L"\uFFFD"},         // surrogate
      {"\xF4\x90\x80\x80", L"\uFFFD"},     // above U+10FFFF
  };
  // &c - cases is the index of the failing case.
  for (const auto& c : cases) EXPECT_EQ(t::Utf8ToWide(c.in), c.out) << "case " << (&c - cases);
  // A lone surrogate in wide text becomes the UTF-8 encoding of U+FFFD.
  EXPECT_EQ(t::WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
}

TEST(Text, Utf16Le) {
  // Each code unit is written low byte first, so "A" becomes 'A' then 0.
  EXPECT_EQ(t::WideToUtf16Le(L"A\u5b89"), std::string("A\0\x89\x5b", 4));
  // Outside the BMP: a surrogate pair, four bytes.
  EXPECT_EQ(t::WideToUtf16Le(L"\U0001F3AE").size(), 4u);
  EXPECT_EQ(t::Utf16LeToWide(t::WideToUtf16Le(L"x\U0001F3AEy")), L"x\U0001F3AEy");
  EXPECT_EQ(t::Utf16LeToWide(std::string("A\0B", 3)), L"A");       // odd trailing byte dropped
  EXPECT_EQ(t::Utf16LeToWide(std::string("\x00\xD8" "A\0", 4)), L"\uFFFDA");  // lone surrogate
  // The embedded NUL is kept: 3 units of 2 bytes each is 6 bytes.
  std::string with_nul = t::WideToUtf16Le(std::wstring(L"ab\0", 3));
  EXPECT_EQ(with_nul.size(), 6u);
}

TEST(Text, Gbk) {
  EXPECT_EQ(t::WideToGbk(L"安装"), "\xB0\xB2\xD7\xB0");
  EXPECT_EQ(t::GbkToWide("\xB0\xB2\xD7\xB0"), L"安装");
  EXPECT_EQ(t::WideToGbk(L"a\U0001F3AEb"), "a?b");  // no GBK mapping
  EXPECT_EQ(t::GbkToWide("a\xFF"), L"a\uFFFD");
}

TEST(Text, CaseFolding) {
  EXPECT_EQ(t::ToLower(L"SOFTWARE\\Morvane"), L"software\\morvane");
  // Unlike the ASCII helpers, ToUpper also folds non-ASCII letters.
  EXPECT_EQ(t::ToUpper(L"äbc"), L"ÄBC");
  EXPECT_TRUE(t::EqualsNoCase(L"Program Files", L"PROGRAM FILES"));
  EXPECT_FALSE(t::EqualsNoCase(L"abc", L"abd"));
  EXPECT_FALSE(t::EqualsNoCase(L"abc", L"ab"));
}
