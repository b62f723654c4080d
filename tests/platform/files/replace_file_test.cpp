/*
 * Checks ReplaceFile, ReplaceFileWithCopy, Rename and ResizeFile. After a replacement the target
 * holds either its old or its new content, with no leftover temporary. ReplaceResult says which:
 * kUnchanged when a step before the rename fails, kReplacedNotDurable when only the folder sync
 * after it fails. Test hooks make one chosen step fail with a chosen errno. ScopedMode and
 * ScopedNoPermissionOverride deny a folder's read permission even to a privileged thread. Others
 * lists what a replacement left in the folder.
 */
#include "platform/files/replace_file.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <ostream>

#include <gtest/gtest.h>

#include "platform/files/change_file.h"
#include "platform/files/file_info.h"
#include "tests/support/files.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/scoped_override.h"

namespace fs = std::filesystem;
namespace files = platform::files;

namespace platform::files {
void PrintTo(ReplaceResult result, std::ostream* out) {
  // Lets gtest print a ReplaceResult by name in failure messages. kNames must follow the enum's
  // numeric order, since the value indexes it directly.
  constexpr const char* kNames[] = {"kReplaced", "kUnchanged", "kReplacedNotDurable"};
  *out << kNames[static_cast<int>(result)];
}
}  // namespace platform::files

namespace {

// Names in `folder` other than `keep`: what a replacement left behind.
std::vector<std::string> Others(const fs::path& folder, const std::vector<std::string>& keep) {
  std::vector<std::string> out;
  // directory_iterator never yields "." or "..", so only real entries are compared with the keep
  // list.
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
  }
  return out;
}

using files::ReplaceResult;
using files::ReplaceStep;

// The fault hook of one step, for a scope.
struct ScopedReplaceFault : test_support::ScopedOverride<int> {
  ScopedReplaceFault(ReplaceStep step, int error_number)
      : ScopedOverride([step](int e) { files::SetReplaceFaultForTesting(step, e); }, error_number) {}
};

// A case's replacement: ReplaceFile of "after", with `step` failing with `error_number`.
std::function<ReplaceResult(const fs::path&, std::error_code*)> ReplaceWithFault(ReplaceStep step,
                                                                                int error_number) {
  return [step, error_number](const fs::path& to, std::error_code* ec) {
    // The fault is made inside the lambda, so it covers this one ReplaceFile call and not the
    // case's setup or checks.
    const ScopedReplaceFault fault(step, error_number);
    return files::ReplaceFile(to, "after", ec);
  };
}

// For its scope the calling thread cannot pass over permission bits (capabilities are per
// thread): a folder without read permission refuses root too.
class ScopedNoPermissionOverride {
 public:
  ScopedNoPermissionOverride() {
    // If the capabilities cannot be read, nothing is lowered and lowered_ stays false, so the
    // destructor restores nothing.
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    // Version 3 carries 64 capability bits in two data structs; both are copied so capset passes
    // every other bit unchanged.
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    // Both capabilities are below 32, so they sit in the first struct. CAP_DAC_OVERRIDE passes all
    // permission checks, and CAP_DAC_READ_SEARCH passes read and search checks.
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~ScopedNoPermissionOverride() {
    if (lowered_) ::syscall(SYS_capset, &header_, saved_);
  }
  ScopedNoPermissionOverride(const ScopedNoPermissionOverride&) = delete;
  ScopedNoPermissionOverride& operator=(const ScopedNoPermissionOverride&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool lowered_ = false;
};

// The permission bits of `folder` for a scope.
class ScopedMode {
 public:
  // The mode in force is saved before it is changed, so the destructor can put it back.
  ScopedMode(fs::path folder, fs::perms mode) : folder_(std::move(folder)), saved_(fs::status(folder_).permissions()) {
    fs::permissions(folder_, mode);
  }
  ~ScopedMode() { fs::permissions(folder_, saved_); }
  ScopedMode(const ScopedMode&) = delete;
  ScopedMode& operator=(const ScopedMode&) = delete;

 private:
  fs::path folder_;
  fs::perms saved_;
};

}  // namespace

TEST(ReplaceFile, WritesWholeFileSyncsItsFolderAndLeavesNoTemporary) {
  test_support::ScopedMachine machine;
  const fs::path folder = machine.root() / "drive_c/Data";
  fs::create_directories(folder);
  std::ofstream(folder / "settings.ini") << "old content that is longer";
  // The count is read before and compared after, so exactly one folder sync is expected for one
  // replacement.
  const unsigned long syncs = files::FolderSyncCountForTesting();
  std::error_code ec;
  // 0640 sets the new file's permission bits to owner read and write plus group read, as checked
  // below.
  ASSERT_EQ(files::ReplaceFile(L"C:\\Data\\settings.ini", "new", &ec, 0640), ReplaceResult::kReplaced) << ec.message();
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
  // Both targets are links to victim, one for each replacing function, so each must replace the
  // link itself.
  fs::create_symlink(dir.path() / "victim", dir.path() / "copy_target");
  std::ofstream(dir.path() / "source") << "copied";
  std::error_code ec;
  ASSERT_EQ(files::ReplaceFile(dir.path() / "target", "written", &ec), ReplaceResult::kReplaced) << ec.message();
  ASSERT_EQ(files::ReplaceFileWithCopy(dir.path() / "copy_target", dir.path() / "source", &ec),
            ReplaceResult::kReplaced)
      << ec.message();
  EXPECT_EQ(test_support::ReadFile(dir.path() / "victim"), "keep me");
  EXPECT_EQ(files::TypeOf(dir.path() / "target"), files::EntryType::kFile);
  EXPECT_EQ(test_support::ReadFile(dir.path() / "target"), "written");
  EXPECT_EQ(files::TypeOf(dir.path() / "copy_target"), files::EntryType::kFile);
  EXPECT_EQ(test_support::ReadFile(dir.path() / "copy_target"), "copied");
}

TEST(ReplaceFile, AFailedStepReportsItsErrorAndWhatTheTargetHolds) {
  test_support::TempDir dir;
  const fs::path target = dir.path() / "file";
  std::ofstream(dir.path() / "real") << "x";
  fs::create_symlink(dir.path() / "real", dir.path() / "source_link");
  fs::create_directory(dir.path() / "folder_source");
  const fs::path write_only = dir.path() / "write_only";
  fs::create_directory(write_only);
  struct Case {
    const char* what;
    fs::path target;
    std::function<ReplaceResult(const fs::path&, std::error_code*)> replace;
    std::errc error;
    ReplaceResult result;
    const char* holds;  // the target's content afterwards
  } cases[] = {
      {"fsync of the written file fails", target, ReplaceWithFault(ReplaceStep::kFileSync, EIO),
       std::errc::io_error, ReplaceResult::kUnchanged, "before"},
      {"rename over the target fails", target, ReplaceWithFault(ReplaceStep::kRename, EXDEV),
       std::errc::cross_device_link, ReplaceResult::kUnchanged, "before"},
      {"fsync of the folder fails after the rename", target, ReplaceWithFault(ReplaceStep::kFolderSync, EIO),
       std::errc::io_error, ReplaceResult::kReplacedNotDurable, "after"},
      {"copy whose folder fsync fails after the rename", target,
       [&](const fs::path& to, std::error_code* ec) {
         // Only the folder sync fails, after the copy was renamed over the target, so the target
         // holds the source's "x" and the result is kReplacedNotDurable.
         const ScopedReplaceFault fault(ReplaceStep::kFolderSync, EIO);
         return files::ReplaceFileWithCopy(to, dir.path() / "real", ec);
       },
       std::errc::io_error, ReplaceResult::kReplacedNotDurable, "x"},
      {"folder the process may write but not read", write_only / "file",
       [&](const fs::path& to, std::error_code* ec) {
         // write_only keeps its owner's write and search bits but loses read. With the override
         // lowered too, even a privileged run gets permission_denied.
         const ScopedMode mode(write_only, fs::perms::owner_write | fs::perms::owner_exec);
         const ScopedNoPermissionOverride no_override;
         return files::ReplaceFile(to, "after", ec);
       },
       std::errc::permission_denied, ReplaceResult::kUnchanged, "before"},
      {"folder of the target missing", dir.path() / "missing/file",
       [](const fs::path& to, std::error_code* ec) { return files::ReplaceFile(to, "after", ec); },
       std::errc::no_such_file_or_directory, ReplaceResult::kUnchanged, "before"},
      {"unmapped windows path", target,
       [](const fs::path&, std::error_code* ec) { return files::ReplaceFile(L"Q:\\file", "after", ec); },
       std::errc::no_such_file_or_directory, ReplaceResult::kUnchanged, "before"},
      {"copy from a link", target,
       [&](const fs::path& to, std::error_code* ec) {
         return files::ReplaceFileWithCopy(to, dir.path() / "source_link", ec);
       },
       std::errc::too_many_symbolic_link_levels, ReplaceResult::kUnchanged, "before"},
      {"copy from a folder", target,
       [&](const fs::path& to, std::error_code* ec) {
         return files::ReplaceFileWithCopy(to, dir.path() / "folder_source", ec);
       },
       std::errc::invalid_argument, ReplaceResult::kUnchanged, "before"},
      {"copy from nothing", target,
       [&](const fs::path& to, std::error_code* ec) { return files::ReplaceFileWithCopy(to, dir.path() / "none", ec); },
       std::errc::no_such_file_or_directory, ReplaceResult::kUnchanged, "before"},
  };
  for (const Case& tc : cases) {
    // The missing-folder case has nowhere to put a "before" file, so it skips the content and
    // leftover checks.
    const bool folder_there = fs::exists(tc.target.parent_path());
    // Each case starts from a target holding "before", rewritten because the previous case may
    // have replaced it.
    if (folder_there) std::ofstream(tc.target) << "before";
    std::error_code ec;
    EXPECT_EQ(tc.replace(tc.target, &ec), tc.result) << tc.what;
    EXPECT_EQ(ec.value(), static_cast<int>(tc.error)) << tc.what << ": " << ec.message();
    if (!folder_there) continue;
    EXPECT_EQ(test_support::ReadFile(tc.target), tc.holds) << tc.what;
    // The keep list holds every name the test made, so anything else is a temporary that a failed
    // step left behind.
    EXPECT_EQ(Others(tc.target.parent_path(), {"file", "real", "source_link", "folder_source", "write_only"}),
              std::vector<std::string>{})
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
  // Growing the file from 2 to 10 bytes pads with eight zero bytes after "12".
  EXPECT_EQ(test_support::ReadFile(dir.path() / "b"), std::string("12") + std::string(8, '\0'));
  // ResizeFile refuses the link rather than cutting victim through it, as the next check confirms.
  EXPECT_FALSE(files::ResizeFile(dir.path() / "link", 0, &ec));
  EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(test_support::ReadFile(dir.path() / "victim"), "keep");
  EXPECT_FALSE(files::Rename(dir.path() / "none", dir.path() / "c", &ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}
