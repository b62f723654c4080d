/*
 * Tests the disk selection and disk-fact helpers against FakeDiskSystem, which SetUp installs and
 * TearDown removes. The fake answers every query from two maps: drive letters to FakeDrive, and
 * disk numbers to FakeDisk. Each test fills those maps, calls a helper, and compares the result
 * whole. Results cover ChooseInstallDisk, ChooseInstallDiskFor, the disk list and its sort, path
 * checks, the largest usable drive and the image disk bus type. {C, 0, 0, 0} is the result when
 * nothing qualifies.
 */
#include "src/common/sysinfo/disk_info.h"

#include <map>

#include <gtest/gtest.h>

namespace {

struct FakeDrive {
  uint32_t disk = 0;
  uint64_t free_mb = 0;
  std::wstring fs = L"NTFS";
  int type = base::kDriveFixed;
  bool usb = false;
  bool read_only = false;
  uint64_t extra_bytes = 0;  // added to free_mb << 20
};

struct FakeDisk {
  std::optional<bool> trim, seek_penalty;
  std::optional<uint16_t> rotation;
  uint32_t bus = 11;
};

class FakeDiskSystem : public base::DiskSystem {
 public:
  std::map<wchar_t, FakeDrive> drives;
  std::map<uint32_t, FakeDisk> disks;
  std::vector<std::wstring> written;

  uint32_t LogicalDrives() override {
    uint32_t m = 0;
    // One bit per present letter, bit 0 for A; drives C and D give 0b1100.
    for (auto& [l, d] : drives) m |= 1u << (l - L'A');
    return m;
  }
  // Unknown letters get drive type 1; configured drives use their own type.
  int DriveType(wchar_t l) override { return drives.count(l) ? drives[l].type : 1; }
  std::optional<Space> FreeSpace(wchar_t l) override {
    if (!drives.count(l)) return std::nullopt;
    // Free bytes are free_mb times 2^20 plus extra_bytes, and the total is twice that; 30000 MB
    // gives 31457280000 free bytes.
    uint64_t b = (drives[l].free_mb << 20) + drives[l].extra_bytes;
    return Space{b, b * 2};
  }
  std::optional<std::wstring> FileSystemName(wchar_t l) override {
    if (!drives.count(l)) return std::nullopt;
    return drives[l].fs;
  }
  bool RootReadOnly(wchar_t l) override { return drives.count(l) && drives[l].read_only; }
  std::optional<uint32_t> DiskNumber(wchar_t l) override {
    if (!drives.count(l)) return std::nullopt;
    return drives[l].disk;
  }
  // An unknown disk number gets a default StorageAnswers; the rotation rate is filled only for a
  // read-write query.
  StorageAnswers QueryDisk(uint32_t n, bool read_write) override {
    StorageAnswers a;
    if (!disks.count(n)) return a;
    a.trim_enabled = disks[n].trim;
    a.incurs_seek_penalty = disks[n].seek_penalty;
    if (read_write) a.rotation_rate = disks[n].rotation;
    a.bus_type = disks[n].bus;
    return a;
  }
  std::optional<uint32_t> VolumeBusType(wchar_t l) override {
    if (!drives.count(l)) return std::nullopt;
    // A USB-flagged drive reports bus 7 whatever its disk. Otherwise an unlisted disk number
    // yields a default FakeDisk with bus 11, because operator[] inserts one.
    return drives[l].usb ? 7u : disks[drives[l].disk].bus;
  }
  std::wstring WindowsDirectory() override { return L"C:\\Windows"; }
  // Records the path and requires the test write to be exactly 114 bytes.
  bool WriteTestFile(const std::wstring& path, const std::string& bytes) override {
    written.push_back(path);
    EXPECT_EQ(bytes.size(), 114u);
    return true;
  }
};

// kSsd and kHdd differ in trim, seek penalty and bus; neither answers the rotation rate.
const FakeDisk kSsd{true, false, std::nullopt, 17};
const FakeDisk kHdd{false, true, std::nullopt, 11};

class DiskInfoTest : public testing::Test {
 protected:
  void SetUp() override { base::SetDiskSystemForTesting(&fake_); }
  void TearDown() override { base::SetDiskSystemForTesting(nullptr); }
  FakeDiskSystem fake_;
};

TEST_F(DiskInfoTest, InstallDiskStrategies) {
  struct Case {
    const char* name;
    std::map<wchar_t, FakeDrive> drives;
    std::map<uint32_t, FakeDisk> disks;
    base::InstallDiskChoice want;
  } cases[] = {
      {"nothing qualifies", {}, {}, {L'C', 0, 0, 0}},
      {"only fat32", {{L'C', {0, 50000, L"FAT32"}}}, {{0, kSsd}}, {L'C', 0, 0, 0}},
      {"ssd with C only", {{L'C', {0, 30000}}}, {{0, kSsd}}, {L'C', 2, 30000, 1}},
      {"D below 20480", {{L'C', {0, 50000}}, {L'D', {0, 10000}}}, {{0, kSsd}}, {L'C', 2, 50000, 1}},
      {"D at 20480 exactly", {{L'C', {0, 50000}}, {L'D', {0, 20480}}}, {{0, kSsd}}, {L'D', 1, 20480, 1}},
      {"D at 20479", {{L'C', {0, 50000}}, {L'D', {0, 20479}}}, {{0, kSsd}}, {L'C', 2, 50000, 1}},
      {"ssd rules before hdd", {{L'C', {0, 25000}}, {L'D', {1, 900000}}}, {{0, kSsd}, {1, kHdd}}, {L'C', 2, 25000, 1}},
      {"small hdd drives", {{L'C', {0, 5000}}, {L'D', {0, 8000}}}, {{0, kHdd}}, {L'D', 7, 8000, 2}},
      {"hdd C large", {{L'C', {0, 30000}}}, {{0, kHdd}}, {L'C', 4, 30000, 2}},
      {"hdd not C large", {{L'C', {0, 30000}}, {L'E', {1, 40000}}}, {{0, kHdd}, {1, kHdd}}, {L'E', 3, 40000, 2}},
      {"small ssd not C", {{L'C', {0, 100}}, {L'D', {0, 200}}}, {{0, kSsd}}, {L'D', 5, 200, 1}},
      {"small ssd C only", {{L'C', {0, 100}}}, {{0, kSsd}}, {L'C', 6, 100, 1}},
      {"hdd C small only", {{L'C', {0, 100}}}, {{0, kHdd}}, {L'C', 8, 100, 2}},
      {"under one MB is dropped", {{L'C', {0, 0, L"NTFS", 3, false, false, 1000}}}, {{0, kSsd}}, {L'C', 0, 0, 0}},
      {"usb is never chosen", {{L'E', {1, 90000, L"NTFS", 3, true}}}, {{1, kSsd}}, {L'C', 0, 0, 0}},
      {"removable is skipped", {{L'E', {1, 90000, L"NTFS", 2}}}, {{1, kSsd}}, {L'C', 0, 0, 0}},
      {"unanswered queries count as ssd", {{L'C', {0, 30000}}}, {}, {L'C', 2, 30000, 1}},
      {"native fs qualifies", {{L'D', {0, 30000, L"ext4"}}}, {{0, kSsd}}, {L'D', 1, 30000, 1}},
      {"rotation rate vetoes", {{L'D', {0, 30000}}}, {{0, {true, false, uint16_t{7200}, 11}}}, {L'D', 1, 30000, 1}},
  };
  // A non-C SSD drive needs at least 20480 MB to beat C: 20480 wins, 20479 loses. An SSD outranks
  // a far larger HDD drive. Drives under 1 MB, USB, removable or FAT32 never qualify, and a disk
  // with no answers counts as an SSD.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both maps are replaced whole, so no drive from an earlier case remains.
    fake_.drives = c.drives;
    fake_.disks = c.disks;
    EXPECT_EQ(base::ChooseInstallDisk(), c.want);
  }
}

TEST_F(DiskInfoTest, RequestedDrive) {
  fake_.drives = {{L'C', {0, 50000}}, {L'D', {1, 30000}}};
  fake_.disks = {{0, kSsd}, {1, kHdd}};
  // A requested drive is taken even when it is an HDD with less free space than the automatic
  // choice.
  auto [automatic, requested] = base::ChooseInstallDiskFor(L'D');
  EXPECT_EQ(automatic, (base::InstallDiskChoice{L'C', 2, 50000, 1}));
  EXPECT_EQ(requested, (base::InstallDiskChoice{L'D', 10, 30000, 2}));
  EXPECT_EQ(base::ChooseInstallDiskFor(L'C').second, (base::InstallDiskChoice{L'C', 10, 50000, 1}));
  // Only a present upper-case letter qualifies; 'd' and the absent 'Q' give the no-choice result.
  EXPECT_EQ(base::ChooseInstallDiskFor(L'd').second, (base::InstallDiskChoice{L'C', 0, 0, 0}));
  EXPECT_EQ(base::ChooseInstallDiskFor(L'Q').second, (base::InstallDiskChoice{L'C', 0, 0, 0}));
}

TEST_F(DiskInfoTest, DiskListAndSort) {
  fake_.drives = {
      {L'C', {0, 1000}},
      {L'D', {1, 5000}},
      {L'E', {2, 9000, L"NTFS", 3, true}},
      {L'F', {3, 90000, L"vfat"}},
      {L'G', {1, 5000}},
  };
  fake_.disks = {{0, kSsd}, {1, kHdd}, {2, {true, false, std::nullopt, 7}}, {3, kSsd}};
  // The threshold is 2000 MB in bytes, so C with 1000 MB falls short.
  auto list = base::GetDiskInfoList(2000ull << 20);
  ASSERT_EQ(list.size(), 4u);  // the FAT drive is left out, the USB drive kept
  EXPECT_EQ(list[0].root, L"C:/");
  EXPECT_TRUE(list[0].is_system_drive);
  EXPECT_TRUE(list[0].is_ssd);
  EXPECT_FALSE(list[0].enough_space);
  EXPECT_TRUE(list[2].is_usb);
  // E (USB SSD, 9000 MB) leads as the only SSD with enough space. D and G tie at 5000 MB on one
  // HDD and keep letter order, and C lacks space and comes last.
  base::SortDiskInfoList(list.begin(), list.end());
  std::vector<std::wstring> order;
  for (auto& d : list) order.push_back(d.root);
  // enough space first; then SSD; non-USB before USB; more free first; ties keep letter order.
  EXPECT_EQ(order, (std::vector<std::wstring>{L"E:/", L"D:/", L"G:/", L"C:/"}));

  // A zero threshold gives every drive enough space, so the order falls to the SSD and USB rules.
  auto all = base::GetDiskInfoList(0);
  for (auto& d : all) EXPECT_TRUE(d.enough_space);
  base::SortDiskInfoList(all.begin(), all.end());
  EXPECT_EQ(all[0].root, L"C:/");  // the only non-USB SSD
  EXPECT_EQ(all[1].root, L"E:/");  // USB SSD after non-USB SSD
}

TEST_F(DiskInfoTest, PathFacts) {
  fake_.drives = {{L'C', {0, 100}}, {L'D', {1, 100}}, {L'E', {2, 100}}};
  fake_.disks = {{0, {true, false, uint16_t{1}, 17}},  // ATA answers alone: SSD
                 {1, {true, false, uint16_t{0}, 17}},  // word 217 of 0 is not SSD for the path test
                 {2, {true, std::nullopt, std::nullopt, 7}}};
  // Lower-case letters in paths are accepted, and an empty path maps to an empty string.
  EXPECT_EQ(base::GetPhysicalDrivePath(L"c:\\x"), L"\\\\.\\PhysicalDrive0");
  EXPECT_EQ(base::GetPhysicalDrivePath(L""), L"");
  EXPECT_TRUE(base::IsSsdDrive(L"C:\\Program Files"));
  EXPECT_FALSE(base::IsSsdDrive(L"D:/"));
  EXPECT_TRUE(base::IsSsdDevice(1));   // the scanner's test presumes SSD
  EXPECT_FALSE(base::IsSsdDrive(L"E:/"));  // seek-penalty unanswered: the path test says no
  EXPECT_TRUE(base::IsUsbDrive(L"E:/"));
  EXPECT_FALSE(base::IsUsbDrive(L"Z:/"));
  EXPECT_TRUE(base::IsOnSystemDrive(L"c:\\anything"));
  EXPECT_FALSE(base::IsOnSystemDrive(L"D:\\"));
  // The letter form is case-sensitive: 'c' fails though C is NTFS, and a digit is no drive. The
  // file system name match ignores case, since "refs" passes.
  EXPECT_FALSE(base::IsNtfsOrRefsDrive(L'c'));
  EXPECT_FALSE(base::IsNtfsOrRefsDrive(L'1'));
  fake_.drives[L'C'].fs = L"refs";
  EXPECT_TRUE(base::IsNtfsOrRefsDrive(L'C'));
}

TEST_F(DiskInfoTest, LargestUsableDrive) {
  fake_.drives = {{L'A', {0, 999999}},  // A and B are never considered
                  {L'C', {0, 5000}},
                  {L'D', {1, 7000}},
                  {L'E', {1, 7000}},
                  {L'F', {2, 90000, L"NTFS", 3, true}},
                  {L'G', {1, 80000, L"NTFS", 3, false, true}}};
  fake_.disks = {{0, kSsd}, {1, kHdd}, {2, kSsd}};
  auto best = base::GetLargestUsableDrive();
  EXPECT_EQ(best.letter, L'E');  // ties go to the later letter; USB and read-only drives are skipped
  EXPECT_EQ(best.free_bytes, 7000ull << 20);
  // The write test goes to the chosen drive.
  EXPECT_EQ(fake_.written.back(), L"E:\\\\cobblet_temp.txt");
  fake_.drives.clear();
  auto none = base::GetLargestUsableDrive();
  // With no drives at all, the result is C with zero free bytes.
  EXPECT_EQ(none.letter, L'C');
  EXPECT_EQ(none.free_bytes, 0u);
}

TEST_F(DiskInfoTest, ImageBusType) {
  fake_.drives = {{L'D', {2, 100, L"NTFS", 3, true}}};
  // D is USB-flagged, so its bus type is 7, and LastImageDiskBusType returns that value; an absent
  // drive gives 0.
  EXPECT_EQ(base::GetImageDiskBusType(L"d:\\Playnook\\image"), 7);
  EXPECT_EQ(base::LastImageDiskBusType(), 7);
  EXPECT_EQ(base::GetImageDiskBusType(L"Q:\\none"), 0);
}

}  // namespace
