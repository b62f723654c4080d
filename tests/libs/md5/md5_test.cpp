/*
 * Checks Md5Hex, the streaming Md5Init, Md5Update and Md5Final calls, HexEncode and FileMd5Hex
 * against the MD5 of OpenSSL's EVP interface, used as a reference. File tests write their data
 * inside a ScopedMachine through ToNativePath, and a file that cannot be hashed gives the string
 * "null".
 */
#include "libs/md5/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <random>
#include <string>

#include "platform/machine/machine.h"
#include "tests/support/scoped_machine.h"

namespace base {
namespace {

// Upper-case MD5 by OpenSSL, the oracle.
std::string OracleMd5(std::string_view bytes) {
  // EVP_MAX_MD_SIZE bounds every EVP digest; len receives the real size, which is 16 for MD5.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
  // Both sides use HexEncode, so these comparisons test only the digest bytes; the hex format has
  // its own test.
  return HexEncode(digest, len);
}

std::string RandomBytes(size_t n, unsigned seed) {
  // Seeding with the size gives each size the same bytes on every run; each generator output is
  // truncated to one char.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(Md5Test, Rfc1321Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& [text, want] : vectors) {
    // Both overloads are checked: a pointer with an int32 length, and the string form.
    EXPECT_EQ(Md5Hex(text.data(), static_cast<int32_t>(text.size())), want) << text;
    EXPECT_EQ(Md5Hex(text), want);
  }
  // A null pointer with a negative length gives the same digest as the empty string in the table.
  EXPECT_EQ(Md5Hex(nullptr, -5), "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(Md5Test, MatchesOracleAcrossBlockEdgesAndSplitUpdates) {
  // MD5 pads to 64-byte blocks and stores the length in the last 8 bytes, so 55 bytes fit in one
  // block, 56 need two, and the neighbours of 64 and 128 hit block edges.
  for (size_t n : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 100000u}) {
    std::string data = RandomBytes(n, static_cast<unsigned>(n));
    EXPECT_EQ(Md5Hex(data), OracleMd5(data)) << n;
    // The same bytes fed in uneven pieces.
    Md5Context ctx;
    Md5Init(&ctx);
    // Pieces grow 1, 4, 13, 40, 121 and so on, so updates start mid-block; for n = 65 they are 1,
    // 4, 13, 40 and then the remaining 7.
    size_t pos = 0, step = 1;
    while (pos < n) {
      size_t take = std::min(step, n - pos);
      Md5Update(&ctx, data.data() + pos, static_cast<uint32_t>(take));
      pos += take;
      step = step * 3 + 1;
    }
    uint8_t digest[16];
    Md5Final(&ctx, digest);
    EXPECT_EQ(HexEncode(digest, 16), OracleMd5(data)) << n;
  }
}

TEST(Md5Test, HexEncodeIsUpperCaseHighNibbleFirst) {
  const unsigned char bytes[] = {0x00, 0xAB, 0x0F, 0xF0};
  EXPECT_EQ(HexEncode(bytes, 2), "00AB");
  EXPECT_EQ(HexEncode(bytes, 4), "00AB0FF0");
  EXPECT_EQ(HexEncode(bytes, 0), "");
}

TEST(FileMd5HexTest, MatchesOracleAroundBlockSizes) {
  test_support::ScopedMachine machine;
  // An empty file and sizes one byte either side of 64 KiB and 1 MiB, plus 3 MiB.
  for (size_t n : {0u, 1u, 65535u, 65536u, 65537u, (1u << 20) - 1, 1u << 20, (1u << 20) + 1, 3u << 20}) {
    std::string data = RandomBytes(n, static_cast<unsigned>(n) + 7);
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is hashed.
    std::ofstream(platform::machine::ToNativePath(L"C:\\f.bin"), std::ios::binary).write(data.data(), data.size());
    EXPECT_EQ(FileMd5Hex(L"C:\\f.bin"), OracleMd5(data)) << n;
  }
}

TEST(FileMd5HexTest, UnreadableGivesNull) {
  test_support::ScopedMachine machine;
  // A missing file, a relative path and a directory each give "null".
  EXPECT_EQ(FileMd5Hex(L"C:\\missing.bin"), "null");
  EXPECT_EQ(FileMd5Hex(L"relative.bin"), "null");
  std::filesystem::create_directories(platform::machine::ToNativePath(L"C:\\folder"));
  EXPECT_EQ(FileMd5Hex(L"C:\\folder"), "null");
}

TEST(FileMd5HexTest, ALinkUnderTheNameIsNeverFollowed) {
  test_support::ScopedMachine machine;
  std::ofstream(platform::machine::ToNativePath(L"C:\\victim.bin"), std::ios::binary) << "victim";
  // f.bin becomes a symbolic link to a real file; hashing through the link gives "null", while the
  // target itself hashes normally.
  std::filesystem::create_symlink(platform::machine::ToNativePath(L"C:\\victim.bin"),
                                  platform::machine::ToNativePath(L"C:\\f.bin"));
  EXPECT_EQ(FileMd5Hex(L"C:\\f.bin"), "null");
  EXPECT_EQ(FileMd5Hex(L"C:\\victim.bin"), OracleMd5("victim"));
}

}  // namespace
}  // namespace base
