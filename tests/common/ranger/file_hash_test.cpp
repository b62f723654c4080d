/*
 * Checks the file-hash functions against independent digests from zlib and OpenSSL, against known
 * vectors, and on their cancel and failure paths. Each hash kind has a path overload and a FILE*
 * overload, paired in kDigests with a type number that also selects Oracle's algorithm. Options
 * carries a stop_event that starts set and must be unset before hashing runs, plus an optional
 * user_stop_event; either one being set cancels the hash.
 */
#include "src/common/ranger/file_hash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>

#include "tests/common/ranger/ranger_test_util.h"

namespace ranger {
namespace {

// Type 1 gives the zlib CRC-32 as eight lower-case hex digits. Type 0 is MD5 and 2 is SHA-1; any
// other type falls to SHA-256, written as two lower-case hex digits per digest byte.
std::string Oracle(int hash_type, const std::string& data) {
  char text[80];
  if (hash_type == 1) {
    // crc32(0, Z_NULL, 0) yields zlib's starting value. The uInt cast is enough for the largest
    // input here, 70000 bytes.
    uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    std::snprintf(text, sizeof(text), "%08lx", crc);
    return text;
  }
  const EVP_MD* md = hash_type == 0 ? EVP_md5() : hash_type == 2 ? EVP_sha1() : EVP_sha256();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(text, sizeof(text), "%02x", out[i]);
    hex += text;
  }
  return hex;
}

using PathFn = Result (*)(const std::string&, const Options*, std::string&);
using StreamFn = Result (*)(FILE*, const Options*, std::string&);

struct DigestCase {
  int hash_type;
  PathFn by_path;
  StreamFn by_stream;
};

// The same name serves both columns: each member's function-pointer type selects the path or the
// stream overload.
const DigestCase kDigests[] = {
    {0, &CalcFileMd5, &CalcFileMd5},
    {1, &CalcFileCrc32, &CalcFileCrc32},
    {2, &CalcFileSha1, &CalcFileSha1},
    {3, &CalcFileSha256, &CalcFileSha256},
};

TEST(FileHashTest, MatchesOraclesByPathAndByStream) {
  test_support::TempDir dir;
  // Inputs cover empty, a short text, sizes on either side of 1024 bytes, and a larger buffer.
  const std::string inputs[] = {"", "abc", ranger_test::MakeData(1024, 7), ranger_test::MakeData(1025, 8),
                                ranger_test::MakeData(70000, 9)};
  for (const std::string& input : inputs) {
    auto path = dir.path() / "input.bin";
    test_support::WriteFile(path, input);
    for (const DigestCase& c : kDigests) {
      SCOPED_TRACE("type " + std::to_string(c.hash_type) + " size " + std::to_string(input.size()));
      Options options;
      // A default Options has stop_event set, which would cancel the hash, so it is cleared here.
      options.stop_event->unset();
      std::string by_path, by_stream;
      ASSERT_EQ(c.by_path(path.string(), &options, by_path), SUCCESSED);
      EXPECT_EQ(by_path, Oracle(c.hash_type, input));
      FILE* stream = std::fopen(path.string().c_str(), "rb");
      ASSERT_NE(stream, nullptr);
      std::fseek(stream, 0, SEEK_END);  // a stream at its end is rewound first
      ASSERT_EQ(c.by_stream(stream, &options, by_stream), SUCCESSED);
      // Hashing from a stream must give the same text as hashing by path.
      EXPECT_EQ(by_stream, by_path);
      std::fclose(stream);
    }
  }
}

TEST(FileHashTest, KnownVectors) {
  test_support::TempDir dir;
  auto path = (dir.path() / "abc").string();
  test_support::WriteFile(path, "abc");
  auto empty = (dir.path() / "empty").string();
  test_support::WriteFile(empty, "");
  std::string out;
  // A null Options is accepted and means no stop events are checked.
  ASSERT_EQ(CalcFileMd5(path, nullptr, out), SUCCESSED);
  EXPECT_EQ(out, "900150983cd24fb0d6963f7d28e17f72");
  ASSERT_EQ(CalcFileCrc32(path, nullptr, out), SUCCESSED);
  EXPECT_EQ(out, "352441c2");
  ASSERT_EQ(CalcFileSha1(path, nullptr, out), SUCCESSED);
  EXPECT_EQ(out, "a9993e364706816aba3e25717850c26c9cd0d89d");
  ASSERT_EQ(CalcFileSha256(path, nullptr, out), SUCCESSED);
  EXPECT_EQ(out, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_EQ(CalcFileCrc32(empty, nullptr, out), SUCCESSED);
  EXPECT_EQ(out, "00000000");
}

TEST(FileHashTest, StopAndFailures) {
  test_support::TempDir dir;
  auto path = (dir.path() / "data").string();
  test_support::WriteFile(path, ranger_test::MakeData(5000));
  auto empty = (dir.path() / "empty").string();
  test_support::WriteFile(empty, "");
  auto link = (dir.path() / "link").string();
  std::filesystem::create_symlink(path, link);
  Event user_stop;
  for (const DigestCase& c : kDigests) {
    SCOPED_TRACE(c.hash_type);
    Options stopped;  // stop_event starts set
    std::string out = "untouched";
    // Cancellation leaves the output string as it was.
    EXPECT_EQ(c.by_path(path, &stopped, out), CANCELED);
    EXPECT_EQ(out, "untouched");
    FILE* stream = std::fopen(path.c_str(), "rb");
    EXPECT_EQ(c.by_stream(stream, &stopped, out), CANCELED);
    EXPECT_EQ(out, "untouched");
    std::fclose(stream);

    Options by_user;
    by_user.stop_event->unset();
    by_user.user_stop_event = &user_stop;
    // The user event alone cancels even with stop_event clear; once it is cleared, the same
    // Options succeed.
    user_stop.set();
    EXPECT_EQ(c.by_path(path, &by_user, out), CANCELED);
    user_stop.unset();
    EXPECT_EQ(c.by_path(path, &by_user, out), SUCCESSED);

    // An empty input yields no block, so nothing can stop it.
    EXPECT_EQ(c.by_path(empty, &stopped, out), SUCCESSED);
    out = "untouched";
    // The three failures below must leave out at "untouched", which the check after them confirms.
    EXPECT_EQ(c.by_path((dir.path() / "missing").string(), nullptr, out), CALCULATE_HASH_FAILED);
    EXPECT_EQ(c.by_path(link, nullptr, out), CALCULATE_HASH_FAILED);  // never read through a link
    // A null stream fails instead of being read.
    EXPECT_EQ(c.by_stream(nullptr, nullptr, out), CALCULATE_HASH_FAILED);
    EXPECT_EQ(out, "untouched");
  }
  std::string out;
  // A hash type of 4 yields CALCULATE_HASH_FAILED even for a readable file.
  EXPECT_EQ(CalcFileHash(4, path, nullptr, out), CALCULATE_HASH_FAILED);
}

}  // namespace
}  // namespace ranger
