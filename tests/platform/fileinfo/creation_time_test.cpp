/*
 * Checks that FileCreationTime gives seconds since the epoch within one second of the moment a
 * file and a folder were made. It also checks that a missing path gives nothing, and the test is
 * skipped where the file system keeps no creation time.
 */
#include "platform/fileinfo/creation_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "tests/support/scoped_machine.h"

namespace {

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(FileInfoTest, CreationTimeOfNewFilesAndFolders) {
  test_support::TempDir dir;
  const std::int64_t before = Now();
  std::ofstream(dir.path() / "f") << "x";
  std::filesystem::create_directory(dir.path() / "d");
  const std::int64_t after = Now();
  for (const char* name : {"f", "d"}) {
    auto created = platform::fileinfo::FileCreationTime(dir.path() / name);
    if (!created) GTEST_SKIP() << "this file system keeps no creation time";
    // The one-second slack covers the truncation of both clock readings to whole seconds.
    EXPECT_GE(*created, before - 1) << name;
    EXPECT_LE(*created, after + 1) << name;
  }
  EXPECT_EQ(platform::fileinfo::FileCreationTime(dir.path() / "missing"), std::nullopt);
}

}  // namespace
