// The disk operations over real folders and real mounts of the machine's drive map.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/disk/disk.h"
#include "platform/machine/machine.h"
#include "src/common/sysinfo/disk_info.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/tmpfs_mount.h"

namespace fs = std::filesystem;

namespace {

using test_support::TmpfsMount;

// The default scoped machine maps only C: and D:, so the mask has bits 2 and 3 set and equals 12;
// bit n stands for the letter 'A' + n.
TEST(DiskReal, DrivesOfTheMachine) {
  test_support::ScopedMachine machine;
  uint32_t mask = platform::disk::GetLogicalDrives();
  EXPECT_EQ(mask, (1u << 2) | (1u << 3));  // C: and D:
  EXPECT_EQ(platform::disk::GetDriveType(L'C'), platform::disk::kDriveFixed);
  // A letter with no mapping gives the no-root-dir type rather than an error.
  EXPECT_EQ(platform::disk::GetDriveType(L'Q'), platform::disk::kDriveNoRootDir);
  auto space = platform::disk::GetDiskFreeSpace(L'C');
  ASSERT_TRUE(space);
  EXPECT_GT(space->total, 0u);
  // The space the caller can use is bounded by the volume total.
  EXPECT_LE(space->free_to_caller, space->total);
  EXPECT_TRUE(platform::disk::GetVolumeFileSystemName(L'C'));
  EXPECT_TRUE(platform::disk::GetDiskNumber(L'C'));
  // Both drives live in one folder tree: one disk.
  EXPECT_EQ(platform::disk::GetDiskNumber(L'C'), platform::disk::GetDiskNumber(L'D'));
  // A required size of 0 is met by any drive, so every mapped drive may enter the list, and the
  // list is not empty.
  EXPECT_FALSE(base::GetDiskInfoList(0).empty());
}

// A symlink is planted at the name the write probe uses. The probe must still report C: writable,
// must remove the link itself, and must leave the file the link points at unchanged.
TEST(DiskReal, WriteTestLeavesNothingAndNeverFollowsALink) {
  test_support::ScopedMachine machine;
  test_support::TempDir elsewhere;
  const fs::path c = machine.root() / "drive_c";
  fs::path victim = elsewhere.path() / "victim.txt";
  std::ofstream(victim) << "keep me";
  fs::create_symlink(victim, c / "cobblet_temp.txt");
  EXPECT_TRUE(base::CanWriteToDrive(L'C'));
  // symlink_status looks at the link, not its target, so this fails if the link was left behind,
  // even when it dangles.
  EXPECT_FALSE(fs::exists(fs::symlink_status(c / "cobblet_temp.txt")));
  std::ifstream in(victim);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
}

TEST(DiskReal, TmpfsDrivesOfDifferentSizes) {
  test_support::TempDir base_dir;
  // The totals below are 1024 times these arguments: 64 << 10 = 65536, and 65536 × 1024 = 64 << 20
  // bytes. The size argument therefore reads as KiB.
  TmpfsMount d(base_dir.path() / "d", 64 << 10), e(base_dir.path() / "e", 96 << 10), f(base_dir.path() / "f", 16 << 10);
  if (!d.mounted() || !e.mounted() || !f.mounted()) GTEST_SKIP() << "mounting tmpfs is not allowed here";
  f.MakeReadOnly();
  // The mounts must exist before the machine is built, since the drive map string
  // "D=path;E=path;F=path" points letters at those folders.
  test_support::ScopedMachine machine("D=" + (base_dir.path() / "d").string() + ";E=" +
                                      (base_dir.path() / "e").string() + ";F=" + (base_dir.path() / "f").string());
  EXPECT_EQ(platform::disk::GetVolumeFileSystemName(L'D'), "tmpfs");
  auto sd = platform::disk::GetDiskFreeSpace(L'D'), se = platform::disk::GetDiskFreeSpace(L'E');
  ASSERT_TRUE(sd && se);
  EXPECT_EQ(sd->total, 64ull << 20);
  EXPECT_EQ(se->total, 96ull << 20);
  // Separate tmpfs mounts get separate disk numbers, unlike C: and D: of the first test, which
  // share one folder tree.
  EXPECT_NE(platform::disk::GetDiskNumber(L'D'), platform::disk::GetDiskNumber(L'E'));
  EXPECT_TRUE(platform::disk::IsReadOnly(L'F'));
  EXPECT_FALSE(base::CanWriteToDrive(L'F'));

  // E: has the most room of the tmpfs drives; the scan files each as an SSD with no answers.
  auto [automatic, requested] = base::ChooseInstallDiskFor(L'E');
  // A fresh 96 MiB tmpfs is fully free, so free_mb is 96 MiB in bytes divided by 2^20, which is
  // 96.
  EXPECT_EQ(requested.drive_letter, L'E');
  EXPECT_EQ(requested.strategy, 10);
  EXPECT_EQ(requested.free_mb, 96u);
  EXPECT_EQ(requested.disk_type, 1);
  // The threshold is 80 MiB. E: (96 MiB) meets it and D: (64 MiB) does not.
  auto list = base::GetDiskInfoList(80ull << 20);
  base::SortDiskInfoList(list.begin(), list.end());
  ASSERT_FALSE(list.empty());
  bool e_first_enough = false;
  for (auto& info : list) {
    if (info.root == L"E:/") e_first_enough = info.enough_space;
  }
  EXPECT_TRUE(e_first_enough);
  // Sorting puts an entry that has enough space at the front.
  EXPECT_TRUE(list[0].enough_space);
}

}  // namespace
