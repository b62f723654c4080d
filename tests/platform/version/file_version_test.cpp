/*
 * Checks that ReadFileVersion gives the four version numbers and the version text of a program
 * built with a version record. It gives nothing for a program without one, for damaged or non-ELF
 * bytes, for a missing path and for a directory.
 */
#include "platform/version/file_version.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/machine/machine.h"
#include "tests/peers/process_probe/probe_client.h"
#include "tests/support/files.h"
#include "tests/support/scoped_machine.h"

namespace platform::version {
namespace {

using test_support::ReadFile;

namespace fs = std::filesystem;

TEST(FileVersionTest, ReadsTheRecordOfABuiltProgram) {
  auto info = ReadFileVersion(PN_VERSIONED_PEER);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version[0], 5);
  EXPECT_EQ(info->version[1], 6);
  EXPECT_EQ(info->version[2], 7);
  EXPECT_EQ(info->version[3], 65535);
  EXPECT_EQ(info->file_version, L"5.6.7.65535 beta");
  EXPECT_FALSE(ReadFileVersion(probe::ProbePath()));  // built without one
}

TEST(FileVersionTest, DamagedOrForeignFilesHaveNone) {
  test_support::TempDir temp;
  const std::string good = ReadFile(PN_VERSIONED_PEER);
  // The 40-byte cut and the half-size cut only test different damage when the built peer is well
  // above 4096 bytes.
  ASSERT_GT(good.size(), 4096u);
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "just some text that is long enough to be read as a header, but is not ELF at all....."},
      {"truncated header", good.substr(0, 40)},
      {"no section table", good.substr(0, good.size() / 2)},
  };
  for (const auto& c : cases) {
    fs::path p = temp.path() / "f";
    // Each case rewrites the same file with trunc, so a shorter case keeps no bytes of the one
    // before. The temporary stream closes at the end of the statement, before the read.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_FALSE(ReadFileVersion(p)) << c.what;
  }
  EXPECT_FALSE(ReadFileVersion(temp.path() / "missing"));
  EXPECT_FALSE(ReadFileVersion(temp.path()));
}

}  // namespace
}  // namespace platform::version
