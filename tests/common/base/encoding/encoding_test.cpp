/*
 * Checks that UrlEncode keeps only letters, digits and -._~ and writes every other byte as
 * upper-case %XX, and checks the whole-string conversions between UTF-8, wide and GBK text.
 */
#include <gtest/gtest.h>

#include <string>

#include "src/common/base/string_conv.h"

namespace base {
namespace {

using namespace std::string_literals;

TEST(UrlEncodeTest, KeepsUnreservedOnly) {
  EXPECT_EQ(UrlEncode("a b&~"), "a%20b%26~");
  EXPECT_EQ(UrlEncode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(UrlEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(UrlEncode("{\"k\":1}+/?%"), "%7B%22k%22%3A1%7D%2B%2F%3F%25");
  EXPECT_EQ(UrlEncode("\0"s), "%00");
}

TEST(StringConvTest, ConvertsWholeStrings) {
  // The s suffix keeps the NUL inside the length, so conversion must not stop at it.
  EXPECT_EQ(Utf8ToWide("a\0b"s), L"a\0b"s);
  EXPECT_EQ(WideToUtf8(L"墨帆"), "墨帆");
  EXPECT_EQ(Utf8ToWide("\xFF"), L"\xFFFD");
  EXPECT_EQ(WideToAnsi(L"墨帆"), "\xC4\xAB\xB7\xAB");  // GBK
  EXPECT_EQ(Utf8ToWide(""), L"");
}

}  // namespace
}  // namespace base
