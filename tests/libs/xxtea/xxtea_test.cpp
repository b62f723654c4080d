#include "libs/xxtea/xxtea.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace base {
namespace {

using namespace std::string_literals;

TEST(XxteaTest, RoundTripsEveryShortLengthWithNuls) {
  const std::string key = "0123456789abcdef0123";
  for (size_t n = 1; n <= 9; ++n) {
    std::string value(n, '\0');
    for (size_t i = 0; i < n; ++i) value[i] = static_cast<char>(i % 3 == 0 ? 0 : 'a' + i);
    auto enc = XxteaEncrypt(value, key);
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->size(), 4 * ((n + 3) / 4 + 1)) << n;
    EXPECT_NE(*enc, value);
    EXPECT_EQ(XxteaDecrypt(*enc, key), std::optional<std::string>(value)) << n;
    std::string b64 = XxteaEncryptToBase64(value, key);
    EXPECT_EQ(XxteaDecryptFromBase64(b64, key), value);
  }
}

TEST(XxteaTest, MatchesThePublishedVector) {
  // The example published with the widely used XXTEA library that appends the length word
  // (xxtea by Ma Bingyao): a 39-byte UTF-8 text under the key "1234567890".
  const std::string text = "Hello World! 你好，中国🇨🇳！";
  const std::string sealed = "D4t0rVXUDl3bnWdERhqJmFIanfn/6zAxAY9jD6n9MSMQNoD8TOS4rHHcGuE=";
  EXPECT_EQ(XxteaEncryptToBase64(text, "1234567890"), sealed);
  EXPECT_EQ(XxteaDecryptFromBase64(sealed, "1234567890"), text);
  // A character outside the alphabet is not refused: it reads as 0, as "A" does.
  std::string starred = sealed;
  std::replace(starred.begin(), starred.end(), 'A', '*');
  ASSERT_NE(starred, sealed);
  EXPECT_EQ(XxteaDecryptFromBase64(starred, "1234567890"), text);
}

TEST(XxteaTest, OutputSizesFollowTheLengthWord) {
  const std::string key = "k";
  std::string one = XxteaEncryptToBase64("x", key);
  EXPECT_EQ(one.size(), 12u);
  EXPECT_EQ(one.back(), '=');
  EXPECT_EQ(XxteaEncryptToBase64("abcd", key).size(), 12u);
  std::string five = XxteaEncryptToBase64("abcde", key);
  EXPECT_EQ(five.size(), 16u);
  EXPECT_NE(five.back(), '=');
  EXPECT_EQ(XxteaEncryptToBase64("", key), "");
  EXPECT_FALSE(XxteaEncrypt("", key));
  EXPECT_FALSE(XxteaDecrypt("", key));
  EXPECT_FALSE(XxteaDecrypt("abcd", key));  // one word never passes the length check
}

TEST(XxteaTest, KeyIsFirstSixteenBytesUpToNul) {
  const std::string value = "stored value";
  // Only the first 16 bytes count.
  EXPECT_EQ(XxteaEncryptToBase64(value, "0123456789abcdefXYZ"), XxteaEncryptToBase64(value, "0123456789abcdef"));
  // A short key is padded with zeros; bytes after a NUL do not count.
  EXPECT_EQ(XxteaEncryptToBase64(value, "abc"), XxteaEncryptToBase64(value, "abc\0\0\0\0\0\0\0\0\0\0\0\0\0"s));
  EXPECT_EQ(XxteaEncryptToBase64(value, "abc\0zzzz"s), XxteaEncryptToBase64(value, "abc"));
  EXPECT_NE(XxteaEncryptToBase64(value, "abd"), XxteaEncryptToBase64(value, "abc"));
  // An empty key (no readable bytes) is the all-zero key.
  EXPECT_EQ(XxteaDecryptFromBase64(XxteaEncryptToBase64(value, ""), std::string(16, '\0')), value);
  // A key view into a larger buffer is never read beyond its end.
  const char buffer[] = "abcdefgh";
  EXPECT_EQ(XxteaEncryptToBase64(value, std::string_view(buffer, 3)), XxteaEncryptToBase64(value, "abc"));
}

TEST(XxteaTest, WrongKeyOrDamagedTextGivesEmpty) {
  const std::string value = "a secret-free value of some length";
  std::string text = XxteaEncryptToBase64(value, "right key");
  EXPECT_EQ(XxteaDecryptFromBase64(text, "wrong key"), "");
  EXPECT_EQ(XxteaDecryptFromBase64("", "right key"), "");
  EXPECT_EQ(XxteaDecryptFromBase64(text.substr(1), "right key"), "");
  EXPECT_EQ(XxteaDecryptFromBase64("@@@@" + text.substr(4), "right key"), "");
  std::string damaged = text;
  damaged[5] = damaged[5] == 'A' ? 'B' : 'A';
  EXPECT_NE(XxteaDecryptFromBase64(damaged, "right key"), value);
}

}  // namespace
}  // namespace base
