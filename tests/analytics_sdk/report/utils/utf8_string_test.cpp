/*
 * Checks the UTF-8 validity rule together with its code point count, the ANSI to UTF-8 conversion,
 * and parameter merging that converts values only. Each validity case gives the bytes, whether
 * they pass, and how many code points a passing string holds.
 */
#include "analytics_sdk/report/utils/utf8_string.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace Vintor::utils {
namespace {

TEST(Utf8StringTest, ValidityRule) {
  struct Case {
    std::string bytes;
    bool valid;
    size_t code_points;
  } cases[] = {
      {"abc", true, 3},
      {"\xC3\xA9", true, 1},
      {"\xED\xA0\x80", false, 0},      // surrogate
      {"\xF4\x90\x80\x80", false, 0},  // above U+10FFFF
      {"\xE0\x80\x80", false, 0},      // overlong three-byte form
      {"\xC0\x80", true, 1},           // accepted by this rule
      {"\xE4\xB8\xAD\xE6\x96\x87", true, 2},
      {"\xF0\x9F\x98\x80", true, 1},
      {"\xE4\xB8", false, 0},  // cut off
      {"\x80", false, 0},
      {"\xF5\x80\x80\x80", false, 0},
  };
  for (const auto& c : cases) {
    // n starts at 99 so that a count left unwritten would show; it is compared only for valid
    // bytes.
    size_t n = 99;
    EXPECT_EQ(Utf8String::Validate(c.bytes, &n), c.valid) << c.bytes;
    if (c.valid) {
      EXPECT_EQ(n, c.code_points);
    }
  }
  Utf8String s;
  s = "keep";
  // Assigning invalid bytes throws and leaves the earlier value in place.
  EXPECT_THROW(s = "\xED\xA0\x80", std::invalid_argument);
  EXPECT_EQ(s.str(), "keep");
}

TEST(Utf8StringTest, AnsiToUtf8) {
  EXPECT_EQ(AnsiToUtf8("\xD6\xD0\xCE\xC4"), "\xE4\xB8\xAD\xE6\x96\x87");  // GBK "中文"
  EXPECT_EQ(AnsiToUtf8("\xE4\xB8\xAD\xE6\x96\x87"), "\xE4\xB8\xAD\xE6\x96\x87");
  EXPECT_EQ(AnsiToUtf8(""), "");
  EXPECT_EQ(AnsiToUtf8("plain"), "plain");
}

TEST(Utf8StringTest, MergeParamsConvertsValuesOnly) {
  ParamMap target{{"a", "1"}};
  // With conversion on, the existing key "a" is overwritten, and the new entry's value is
  // converted while its key stays as given.
  MergeParams(target, {{"a", "2"}, {"\xD6\xD0", "\xD6\xD0"}}, true);
  EXPECT_EQ(target.at("a"), "2");
  EXPECT_EQ(target.at("\xD6\xD0"), "\xE4\xB8\xAD");
  // With false, the value is stored without conversion.
  MergeParams(target, {{"b", "\xD6\xD0"}}, false);
  EXPECT_EQ(target.at("b"), "\xD6\xD0");
}

}  // namespace
}  // namespace Vintor::utils
