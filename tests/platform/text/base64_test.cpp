/*
 * Checks Base64Encode and two decoders against each other. Base64Decode is strict and rejects any
 * text that is not canonically padded. Base64DecodeGroups only needs a non-empty length that is a
 * multiple of four. Random data is also encoded by OpenSSL's EVP_EncodeBlock as a reference for
 * all three.
 */
#include "platform/text/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

namespace platform::text {
namespace {

using namespace std::string_literals;

TEST(Base64Test, Rfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\x00"s, "//4A"},
  };
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(Base64Encode(plain), coded);
    EXPECT_EQ(Base64Decode(coded), std::optional<std::string>(plain)) << coded;
    if (!coded.empty()) {
      // Base64DecodeGroups returns nullopt for empty text, as the table below shows, so the empty
      // vector is skipped here.
      EXPECT_EQ(Base64DecodeGroups(coded), std::optional<std::string>(plain)) << coded;
    }
  }
}

// The stored-value reading checks only the length; "=" decides the bytes of its group and any
// character outside the alphabet counts as 0.
TEST(Base64Test, GroupsAreReadWithoutRejectingCharacters) {
  // Only the length decides failure. "Zm9v\nYmF" has 8 characters and decodes, while "Zm9v\nYmFy"
  // has 9 and gives nullopt.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Zm9v!A==", "foo\0"s},
      {"Zg==Zg==", "ff"},      // padding inside the text ends only its group
      {"Zm=v", "f"},           // a third "=" makes one byte whatever the fourth is
      {"Zg=A", "f"},
      {"Z===", "d"},
      {"====", "\0"s},
      {"=Zg=", "\x01\x98"s},  // "=" first counts as 0
      {"Zm9\x80", "fo@"},
      {"Zm9v\nYmF", "foo\x01\x89\x85"s},
      {"", std::nullopt},
      {"Zg=", std::nullopt},
      {"Zm9vY", std::nullopt},
      {"Zm9v\nYmFy", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(Base64DecodeGroups(text), bytes) << text;
}

TEST(Base64Test, RejectsTextThatIsNotCanonicallyPadded) {
  // Most of the texts the lenient reading accepts above appear here, so the strict decoder must
  // reject them.
  const std::string bad[] = {"Zg=",  "Zm9vY",    "Zm9v!A==", "Zm=v",    "Z===",       "====",
                             "=Zg=", "Zg==Zg==", "Zm9\x80",  "Zg\0="s, "Zm9v\nYmFy", "Zm9"};
  for (const auto& text : bad) EXPECT_FALSE(Base64Decode(text)) << text;
}

TEST(Base64Test, MatchesOpenSsl) {
  // A fixed seed makes every run use the same data.
  std::mt19937 rng(5);
  // Lengths 0, 7, …, 196 step by 7. Since 7 mod 3 is 1, every remainder mod 3, and so every
  // padding form, is covered.
  for (size_t len = 0; len < 200; len += 7) {
    std::string data;
    for (size_t i = 0; i < len; ++i) data += static_cast<char>(rng());
    // The buffer holds 4 characters per started 3-byte group plus the NUL that EVP_EncodeBlock
    // writes. For len 7 that is 4 * 3 + 1 = 13.
    std::string oracle(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(oracle.data()),
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(len));
    // The count n excludes the NUL.
    oracle.resize(static_cast<size_t>(n));
    EXPECT_EQ(Base64Encode(data), oracle);
    // value_or("?") makes a failed decode show up as a mismatch.
    EXPECT_EQ(Base64Decode(oracle).value_or("?"), data);
    if (len > 0) {
      EXPECT_EQ(Base64DecodeGroups(oracle).value_or("?"), data);
    }
  }
}

}  // namespace
}  // namespace platform::text
