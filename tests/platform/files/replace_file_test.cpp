#include "platform/files/replace_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/files/change_file.h"
#include "platform/files/file_info.h"
#include "tests/support/files.h"
#include "tests/support/scoped_machine.h"

namespace fs = std::filesystem;
namespace files = platform::files;

namespace {

// Names in `folder` other than `keep`: what a replacement left behind.
std::vector<std::string> Others(const fs::path& folder, const std::vector<std::string>& keep) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
  }
  return out;
}

struct ScopedFsyncFault {
  explicit ScopedFsyncFault(int error_number) { files::SetReplaceFsyncFaultForTesting(error_number); }
  ~ScopedFsyncFault() { files::SetReplaceFsyncFaultForTesting(0); }
};

}  // namespace

TEST(ReplaceFile, WritesWholeFileSyncsItsFolderAndLeavesNoTemporary) {
  test_support::ScopedMachine machine;
  const fs::path folder = machine.root() / "drive_c/Data";
  fs::create_directories(folder);
  std::ofstream(folder / "settings.ini") << "old content that is longer";
  const unsigned long syncs = files::FolderSyncCountForTesting();
  std::error_code ec;
  ASSERT_TRUE(files::ReplaceFile(L"C:\\Data\\settings.ini", "new", &ec, 0640)) << ec.message();
  EXPECT_EQ(test_support::ReadFile(folder / "settings.ini"), "new");
  EXPECT_EQ(fs::status(folder / "settings.ini").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(files::FolderSyncCountForTesting(), syncs + 1);
  EXPECT_EQ(Others(folder, {"settings.ini"}), std::vector<std::string>{});
}

TEST(ReplaceFile, ALinkAtTheTargetIsReplacedNotFollowed) {
  test_support::TempDir dir;
  std::ofstream(dir.path() / "victim") << "keep me";
  fs::create_symlink(dir.path() / "victim", dir.path() / "target");
  fs::create_symlink(dir.path() / "victim", dir.path() / "copy_target");
  std::ofstream(dir.path() / "source") << "copied";
  std::error_code ec;
  ASSERT_TRUE(files::ReplaceFile(dir.path() / "target", "written", &ec)) << ec.message();
  ASSERT_TRUE(files::ReplaceFileWithCopy(dir.path() / "copy_target", dir.path() / "source", &ec)) << ec.message();
  EXPECT_EQ(test_support::ReadFile(dir.path() / "victim"), "keep me");
  EXPECT_EQ(files::TypeOf(dir.path() / "target"), files::EntryType::kFile);
  EXPECT_EQ(test_support::ReadFile(dir.path() / "target"), "written");
  EXPECT_EQ(files::TypeOf(dir.path() / "copy_target"), files::EntryType::kFile);
  EXPECT_EQ(test_support::ReadFile(dir.path() / "copy_target"), "copied");
}

TEST(ReplaceFile, AFailedStepReportsItsErrorAndLeavesTheTargetAsItWas) {
  test_support::TempDir dir;
  const fs::path target = dir.path() / "file";
  std::ofstream(target) << "before";
  std::ofstream(dir.path() / "real") << "x";
  fs::create_symlink(dir.path() / "real", dir.path() / "source_link");
  fs::create_directory(dir.path() / "folder_source");
  struct Case {
    const char* what;
    std::function<bool(std::error_code*)> replace;
    std::errc error;
  } cases[] = {
      {"fsync of the written file fails",
       [&](std::error_code* ec) {
         const ScopedFsyncFault fault(EIO);
         return files::ReplaceFile(target, "after", ec);
       },
       std::errc::io_error},
      {"folder of the target missing",
       [&](std::error_code* ec) { return files::ReplaceFile(dir.path() / "missing/file", "after", ec); },
       std::errc::no_such_file_or_directory},
      {"unmapped windows path", [&](std::error_code* ec) { return files::ReplaceFile(L"Q:\\file", "after", ec); },
       std::errc::no_such_file_or_directory},
      {"copy from a link",
       [&](std::error_code* ec) { return files::ReplaceFileWithCopy(target, dir.path() / "source_link", ec); },
       std::errc::too_many_symbolic_link_levels},
      {"copy from a folder",
       [&](std::error_code* ec) { return files::ReplaceFileWithCopy(target, dir.path() / "folder_source", ec); },
       std::errc::invalid_argument},
      {"copy from nothing",
       [&](std::error_code* ec) { return files::ReplaceFileWithCopy(target, dir.path() / "none", ec); },
       std::errc::no_such_file_or_directory},
  };
  for (const Case& tc : cases) {
    std::error_code ec;
    EXPECT_FALSE(tc.replace(&ec)) << tc.what;
    EXPECT_EQ(ec.value(), static_cast<int>(tc.error)) << tc.what << ": " << ec.message();
    EXPECT_EQ(test_support::ReadFile(target), "before") << tc.what;
    EXPECT_EQ(Others(dir.path(), {"file", "real", "source_link", "folder_source"}), std::vector<std::string>{})
        << tc.what;
  }
}

TEST(ChangeFile, RenameAndResize) {
  test_support::TempDir dir;
  std::ofstream(dir.path() / "a") << "12345";
  std::ofstream(dir.path() / "victim") << "keep";
  fs::create_symlink(dir.path() / "victim", dir.path() / "link");
  std::error_code ec;
  ASSERT_TRUE(files::Rename(dir.path() / "a", dir.path() / "b", &ec)) << ec.message();
  EXPECT_FALSE(fs::exists(dir.path() / "a"));
  ASSERT_TRUE(files::ResizeFile(dir.path() / "b", 2, &ec)) << ec.message();
  EXPECT_EQ(files::FileSize(dir.path() / "b"), 2u);
  ASSERT_TRUE(files::ResizeFile(dir.path() / "b", 10, &ec)) << ec.message();
  EXPECT_EQ(test_support::ReadFile(dir.path() / "b"), std::string("12") + std::string(8, '\0'));
  EXPECT_FALSE(files::ResizeFile(dir.path() / "link", 0, &ec));
  EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(test_support::ReadFile(dir.path() / "victim"), "keep");
  EXPECT_FALSE(files::Rename(dir.path() / "none", dir.path() / "c", &ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}
