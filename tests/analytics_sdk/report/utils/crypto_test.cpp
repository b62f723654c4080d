/*
 * Checks the AES-CBC helpers and the gzip helpers against fixed answers and against OpenSSL. Known
 * vectors go through encryption and then decryption. Padded input of lengths around the 16-byte
 * block is compared with OpenSSL's own padded CBC output. Gzip output is inflated back under a
 * size cap. The tests share no state, and Hex and Unhex turn byte strings to and from hex text.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "analytics_sdk/report/utils/aes_cbc.h"
#include "analytics_sdk/report/utils/gzip.h"
#include "tests/analytics_sdk/report/sdk_test_support.h"

namespace Vintor::utils {
namespace {

using sdk_test::Hex;
using sdk_test::Unhex;

// Each case is checked in both directions: the cipher text must equal the expected bytes, and
// decrypting it must give the plaintext back.
TEST(AesCbcTest, KnownAnswers) {
  struct Case {
    const char* name;
    const char *key, *iv, *plain, *cipher;
  } cases[] = {
      // FIPS-197 appendix C.1 (one block: CBC with a zero IV is the bare cipher).
      {"FIPS-197 C.1", "000102030405060708090a0b0c0d0e0f", "00000000000000000000000000000000",
       "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      // NIST SP 800-38A F.2.1, first two blocks.
      {"SP800-38A CBC", "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
       "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
  };
  for (const auto& c : cases) {
    auto cipher = AesCbcEncrypt(Unhex(c.key), Unhex(c.iv), Unhex(c.plain));
    // ASSERT ends the test on a missing result, because the next line dereferences it.
    ASSERT_TRUE(cipher) << c.name;
    EXPECT_EQ(*cipher, Unhex(c.cipher)) << c.name;
    auto plain = AesCbcDecrypt(Unhex(c.key), Unhex(c.iv), *cipher);
    ASSERT_TRUE(plain) << c.name;
    EXPECT_EQ(*plain, Unhex(c.plain)) << c.name;
  }
  // Unpadded input must be a whole number of 16-byte blocks and the key must be 16 bytes, so a
  // 15-byte plaintext or a 15-byte key gives no result.
  EXPECT_FALSE(AesCbcEncrypt(std::string(16, 'k'), std::string(16, 'k'), std::string(15, 'x')));
  EXPECT_FALSE(AesCbcEncrypt(std::string(15, 'k'), std::string(16, 'k'), std::string(16, 'x')));
}

// Padding plus CBC equals OpenSSL's PKCS#7 CBC encryption for every length around the block size.
TEST(AesCbcTest, PaddedEncryptionMatchesOpenSsl) {
  // A fixed seed gives the same random plaintext on every run.
  std::mt19937 rng(3);
  const std::string key = "0123456789ABCDEF";
  // Lengths 0, 16 and 32 are whole blocks, and for these PKCS#7 adds a full block of padding; the
  // other lengths end partway through a block.
  for (size_t len : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 1000u}) {
    std::string data;
    for (size_t i = 0; i < len; ++i) data += static_cast<char>(rng());
    std::string padded = data;
    // PadToBlock pads in place, and the key also serves as the IV on both sides.
    PadToBlock(padded);
    auto ours = AesCbcEncrypt(key, key, padded);
    ASSERT_TRUE(ours);

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // OpenSSL writes at most one block more than the input, so len + 32 leaves room. The string is
    // then cut to n + tail: for len 16, that is 16 bytes of data plus 16 of padding, 32 in all.
    std::string oracle(len + 32, '\0');
    int n = 0, tail = 0;
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, k, k);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(oracle.data()), &n,
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(len));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(oracle.data()) + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    oracle.resize(static_cast<size_t>(n + tail));
    EXPECT_EQ(*ours, oracle) << len;
  }
}

// Five thousand numbered lines make the stream long enough that half of it still inflates to a
// real prefix of the text.
TEST(GzipTest, RoundTripCapAndTrailingBytes) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
  auto packed = GzipCompress(text);
  ASSERT_TRUE(packed);
  ASSERT_GE(packed->size(), 10u);
  EXPECT_EQ(Hex(packed->substr(0, 2)), "1F 8B");  // a gzip member
  // The 1 MiB cap is far above the text size, so it plays no part in this check.
  EXPECT_EQ(GzipDecompress(*packed, 1 << 20).value_or(""), text);
  EXPECT_EQ(GzipDecompress(*packed + std::string(16, '\x10'), 1 << 20).value_or(""), text)
      << "bytes behind the member are ignored";
  // A cap one byte below the text size makes inflation fail instead of returning a cut result.
  EXPECT_FALSE(GzipDecompress(*packed, text.size() - 1)) << "output over the cap";
  // The length 19 is given so the embedded zero byte stays in the string: four leading bytes
  // followed by fifteen bytes of junk.
  EXPECT_FALSE(GzipDecompress(std::string("\x1F\x8B\x08\x00garbage-garbage", 19), 1 << 20));
  // A stream that stops halfway is not an error. The result is compared with the same number of
  // leading characters of the text.
  auto partial = GzipDecompress(packed->substr(0, packed->size() / 2), 1 << 20);
  ASSERT_TRUE(partial) << "a stream that ends early yields what was inflated";
  EXPECT_EQ(text.compare(0, partial->size(), *partial), 0);
}

}  // namespace
}  // namespace Vintor::utils
