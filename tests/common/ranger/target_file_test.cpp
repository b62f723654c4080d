// Writes to the temporary file count only what reached the disk.
#include "src/common/ranger/target_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "src/common/ranger/file_util.h"
#include "tests/common/ranger/ranger_test_util.h"
#include "tests/support/tmpfs_mount.h"

namespace ranger {
namespace {

// No file of the process may grow past `bytes` while it lives: a write past it fails (EFBIG;
// SIGXFSZ is ignored meanwhile).
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) : old_signal_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_signal_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_signal_)(int);
};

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
    rlim_t size_limit = RLIM_INFINITY;  // while writing
  };
  const Case cases[] = {
      {"plain file",
       [&]() -> std::optional<std::string> {
         std::string path = (dir.path() / "plain.ranger").string();
         if (!CreateFixedSizeFile(path, 1 << 20)) return std::nullopt;
         return path;
       },
       true},
      {"past the file-size limit",
       [&]() -> std::optional<std::string> {
         std::string path = (dir.path() / "limited.ranger").string();
         if (!CreateFixedSizeFile(path, 1 << 20)) return std::nullopt;
         return path;
       },
       false, 40960},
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
    int64_t written = 0;
    {
      std::optional<ScopedFileSizeLimit> limit;
      if (c.size_limit != RLIM_INFINITY) limit.emplace(c.size_limit);
      written = file.write(40960, data.data(), static_cast<int64_t>(data.size()));
    }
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

// The temporary file is never opened through a link planted under its name, whether or not the
// link could be removed first: the link's target is never written.
TEST(TargetFileTest, ALinkUnderTheNameIsNeverOpened) {
  test_support::TempDir dir;
  const std::filesystem::path victim = dir.path() / "victim";
  test_support::WriteFile(victim, "victim");
  std::filesystem::create_symlink(victim, dir.path() / "t.ranger");
  const ranger_test::FixedLink fixed(dir.path() / "fixed", "t.ranger", victim);
  const std::filesystem::path links[] = {dir.path() / "t.ranger", fixed.path()};
  for (const std::filesystem::path& link : links) {
    if (link.empty()) continue;
    SCOPED_TRACE(link.string());
    TargetFile file(link.string());
    EXPECT_FALSE(file.open());
    EXPECT_EQ(file.write(0, "XX", 2), 0);
    EXPECT_TRUE(file.close());
    EXPECT_EQ(test_support::ReadFile(victim), "victim");
  }
  if (fixed.path().empty()) GTEST_SKIP() << "no read-only tmpfs here: the link in a folder that cannot change is untried";
}

}  // namespace
}  // namespace ranger
