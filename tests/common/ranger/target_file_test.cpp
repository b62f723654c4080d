// Writes to the temporary file count only what reached the disk.
#include "src/common/ranger/target_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "src/common/ranger/file_util.h"
#include "tests/common/ranger/ranger_test_util.h"
#include "tests/support/tmpfs_mount.h"

namespace ranger {
namespace {

// Fills the file system of `dir` until it refuses more.
void FillUp(const std::filesystem::path& dir) {
  std::ofstream out(dir / "filler", std::ios::binary);
  const std::string block(4096, 'f');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
  }
}

TEST(TargetFileTest, WritesTheDiskRefusesAreNotCounted) {
  test_support::TempDir dir;
  test_support::TmpfsMount tmpfs(dir.path() / "tmpfs", 64);  // KiB
  struct Case {
    const char* name;
    // The file to write to, or none when the set-up is not possible here.
    std::function<std::optional<std::string>()> prepare;
    bool accepted;
  };
  const Case cases[] = {
      {"plain file",
       [&]() -> std::optional<std::string> {
         std::string path = (dir.path() / "plain.ranger").string();
         if (!CreateFixedSizeFile(path, 1 << 20)) return std::nullopt;
         return path;
       },
       true},
      {"/dev/full", []() -> std::optional<std::string> { return std::string("/dev/full"); }, false},
      // A sparse temporary file made before the disk filled up: its holes take no room yet.
      {"full tmpfs",
       [&]() -> std::optional<std::string> {
         if (!tmpfs.mounted()) return std::nullopt;
         std::string path = (tmpfs.path() / "t.ranger").string();
         if (!CreateFixedSizeFile(path, 1 << 20)) return std::nullopt;
         FillUp(tmpfs.path());
         return path;
       },
       false},
  };
  std::string skipped;
  const std::string data(100, 'd');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> path = c.prepare();
    if (!path) {
      skipped += std::string(" ") + c.name;
      continue;
    }
    TargetFile file(*path);
    ASSERT_TRUE(file.open());
    const int64_t written = file.write(40960, data.data(), static_cast<int64_t>(data.size()));
    if (c.accepted) {
      EXPECT_EQ(written, 100);
      file.close();
      EXPECT_EQ(test_support::ReadFile(*path).substr(40960, 100), data);
    } else {
      EXPECT_EQ(written, 0);
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << "not possible here:" << skipped;
}

}  // namespace
}  // namespace ranger
