/*
 * Finds fixed local drives, classifies them and picks one for installation, with every system
 * query going through DiskSystem so a test can replace it. DiskScanner groups drive letters by
 * physical disk number, ClassifyDisks asks each disk once whether it is an SSD and fills the SSD
 * and HDD lists, and PickInstallDisk walks a fixed rule table over them. GetDiskInfoList builds a
 * per-drive list for SortDiskInfoList. The two SSD tests differ: IsSsdDevice assumes SSD unless an
 * answer says otherwise, IsSsdDrive assumes not.
 */
#include "src/common/sysinfo/disk_info.h"

#include <algorithm>
#include <atomic>
#include <cwctype>

#include "platform/disk/disk.h"
#include "platform/text/text.h"
#include "src/common/base/multi_inst.h"

namespace base {
namespace {

// Free space in MiB that rules 1 to 4 of PickInstallDisk require.
constexpr uint64_t kEnoughMb = 20480;

// File systems that stand for "NTFS or ReFS": native Linux file systems that keep large
// files, permissions and links. FAT-family and read-only image file systems are not here.
constexpr const wchar_t* kNativeFileSystems[] = {L"ext2", L"ext3", L"ext4", L"xfs",  L"btrfs",
                                                 L"f2fs", L"ntfs3", L"zfs", L"tmpfs", L"overlay"};

// Forwards each query to the platform disk layer; QueryDisk copies rotation_rate only when
// read_write is asked for and leaves it empty otherwise.
class RealDiskSystem : public DiskSystem {
 public:
  uint32_t LogicalDrives() override { return platform::disk::GetLogicalDrives(); }
  int DriveType(wchar_t letter) override { return platform::disk::GetDriveType(letter); }
  std::optional<Space> FreeSpace(wchar_t letter) override {
    auto f = platform::disk::GetDiskFreeSpace(letter);
    if (!f) return std::nullopt;
    return Space{f->free_to_caller, f->total};
  }
  std::optional<std::wstring> FileSystemName(wchar_t letter) override {
    auto n = platform::disk::GetVolumeFileSystemName(letter);
    if (!n) return std::nullopt;
    return platform::text::Utf8ToWide(*n);
  }
  bool RootReadOnly(wchar_t letter) override { return platform::disk::IsReadOnly(letter); }
  std::optional<uint32_t> DiskNumber(wchar_t letter) override { return platform::disk::GetDiskNumber(letter); }
  StorageAnswers QueryDisk(uint32_t disk_number, bool read_write) override {
    auto a = platform::disk::QueryDisk(disk_number);
    StorageAnswers out{a.trim_enabled, a.incurs_seek_penalty, std::nullopt, a.bus_type};
    if (read_write) out.rotation_rate = a.rotation_rate;
    return out;
  }
  std::optional<uint32_t> VolumeBusType(wchar_t letter) override { return platform::disk::GetVolumeBusType(letter); }
  std::wstring WindowsDirectory() override { return platform::disk::GetWindowsDirectory(); }
  bool WriteTestFile(const std::wstring& path, const std::string& bytes) override {
    return platform::disk::WriteAndDeleteFile(path, bytes);
  }
};

DiskSystem* g_override = nullptr;

wchar_t Upper(wchar_t c) { return static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c))); }

// Bit 0 is A, so a mask of 0b100 holds C alone; the letter must be upper-case, as every loop from
// L'A' gives.
bool HasLetter(uint32_t mask, wchar_t letter) { return (mask >> (letter - L'A')) & 1u; }

// Sorts by free MB, largest first, keeping filing order among equals.
void SortByFree(std::vector<ScannedDrive>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const ScannedDrive& a, const ScannedDrive& b) { return a.free_mb > b.free_mb; });
}

// The last value GetImageDiskBusType computed; 0 until its first call.
std::atomic<int32_t> g_image_bus_type{0};

}  // namespace

DiskSystem& GetDiskSystem() {
  static RealDiskSystem real;
  return g_override ? *g_override : real;
}

void SetDiskSystemForTesting(DiskSystem* system) { g_override = system; }

// Groups fixed drives by disk number; disk_order_ keeps disks in the order their first letter
// appeared, letters within a disk stay A to Z, and drives with no disk number are left out.
DiskScanner::DiskScanner() {
  DiskSystem& sys = GetDiskSystem();
  uint32_t mask = sys.LogicalDrives();
  for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
    if (!HasLetter(mask, letter)) continue;
    if (sys.DriveType(letter) != kDriveFixed) continue;
    auto number = sys.DiskNumber(letter);
    if (!number) continue;
    auto [it, inserted] = disks_.try_emplace(*number);
    if (inserted) disk_order_.push_back(*number);
    it->second.push_back(letter);
  }
}

bool IsSsdDevice(uint32_t disk_number) {
  // Opened without access rights: the ATA pass-through is refused, the storage queries decide.
  auto a = GetDiskSystem().QueryDisk(disk_number, /*read_write=*/false);
  // Each answer overrides the start value: a trim answer sets it, a seek penalty or a rotation
  // rate of 2 or more clears it. The real system leaves the rotation rate empty here, and with no
  // answers at all the disk counts as SSD.
  bool ssd = true;
  if (a.trim_enabled) ssd = *a.trim_enabled;
  if (a.incurs_seek_penalty && *a.incurs_seek_penalty) ssd = false;
  if (a.rotation_rate && *a.rotation_rate >= 2) ssd = false;
  return ssd;
}

bool IsUsbVolume(wchar_t letter) {
  auto bus = GetDiskSystem().VolumeBusType(letter);
  return bus && *bus == kBusTypeUsb;
}

void DiskScanner::ClassifyDisks() {
  // Runs once per scanner; a second call leaves the lists as they are.
  if (scanned_) return;
  scanned_ = true;
  for (uint64_t number : disk_order_) {
    AddDiskDrives(number, IsSsdDevice(static_cast<uint32_t>(number)));
  }
}

void DiskScanner::AddDiskDrives(uint64_t disk_number, bool is_ssd) {
  auto it = disks_.find(disk_number);
  if (it == disks_.end()) return;
  DiskSystem& sys = GetDiskSystem();
  for (wchar_t letter : it->second) {
    if (IsUsbVolume(letter)) continue;
    if (!IsNtfsOrRefsDrive(letter)) continue;
    auto space = sys.FreeSpace(letter);
    if (!space) continue;
    // Bytes to MiB, rounded down: 1,572,864 bytes gives 1, anything under 1,048,576 gives 0 and
    // the drive is skipped.
    uint64_t free_mb = space->free_to_caller >> 20;
    if (free_mb == 0) continue;
    (is_ssd ? ssd_ : hdd_).push_back({letter, free_mb});
  }
}

// Sorts both lists in place, most free first, and returns the first drive fitting the first
// matching rule: SSD before HDD, non-C before C, enough space before any space. An SSD C with
// 30000 MB and an HDD D with 50000 MB: rule 1 finds no non-C SSD, rule 2 takes C with strategy 2
// and type 1. Empty lists give a default choice.
InstallDiskChoice DiskScanner::PickInstallDisk(std::vector<ScannedDrive>& ssd, std::vector<ScannedDrive>& hdd) {
  if (ssd.empty() && hdd.empty()) return {};
  SortByFree(ssd);
  SortByFree(hdd);
  struct Rule {
    int strategy;
    bool use_ssd;
    bool on_c;
    bool need_enough;
  };
  static constexpr Rule kRules[] = {
      {1, true, false, true},  {2, true, true, true},  {3, false, false, true},  {4, false, true, true},
      {5, true, false, false}, {6, true, true, false}, {7, false, false, false}, {8, false, true, false},
  };
  for (const Rule& rule : kRules) {
    const auto& list = rule.use_ssd ? ssd : hdd;
    for (const auto& d : list) {
      if ((Upper(d.letter) == L'C') != rule.on_c) continue;
      if (rule.need_enough && d.free_mb < kEnoughMb) continue;
      return {d.letter, rule.strategy, d.free_mb, rule.use_ssd ? 1 : 2};
    }
  }
  return {};
}

// Letter 0 matches no scanned drive, so only the automatic pick is returned.
InstallDiskChoice ChooseInstallDisk() { return ChooseInstallDiskFor(0).first; }

// The second member is the requested drive with strategy 10 when it passed ClassifyDisks' filters,
// else default-constructed; the letter must match exactly, so a lower-case letter is never found.
std::pair<InstallDiskChoice, InstallDiskChoice> ChooseInstallDiskFor(wchar_t letter) {
  DiskScanner scanner;
  scanner.ClassifyDisks();
  auto& ssd = scanner.ssd_list();
  auto& hdd = scanner.hdd_list();
  InstallDiskChoice automatic = DiskScanner::PickInstallDisk(ssd, hdd);
  InstallDiskChoice requested;
  for (const auto& d : ssd) {
    if (d.letter == letter) return {automatic, {d.letter, 10, d.free_mb, 1}};
  }
  for (const auto& d : hdd) {
    if (d.letter == letter) return {automatic, {d.letter, 10, d.free_mb, 2}};
  }
  return {automatic, requested};
}

std::vector<DiskInfo> GetDiskInfoList(uint64_t required_bytes) {
  DiskSystem& sys = GetDiskSystem();
  std::vector<DiskInfo> list;
  uint32_t mask = sys.LogicalDrives();
  // The drive whose letter equals the Windows directory's first character, case ignored, is the
  // system drive; an empty directory marks none.
  const std::wstring windir = sys.WindowsDirectory();
  for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
    if (!HasLetter(mask, letter)) continue;
    if (sys.DriveType(letter) != kDriveFixed) continue;
    if (!IsNtfsOrRefsDrive(letter)) continue;
    auto space = sys.FreeSpace(letter);
    if (!space) continue;
    DiskInfo info;
    info.root = std::wstring(1, letter) + L":/";
    info.total_bytes = space->total;
    info.free_bytes = space->free_to_caller;
    info.is_system_drive = !windir.empty() && Upper(windir[0]) == Upper(letter);
    // Both ask the disk behind the PhysicalDrive path; unlike the scanner, USB drives stay in this
    // list and are only flagged.
    info.is_ssd = IsSsdDrive(info.root);
    info.is_usb = IsUsbDrive(info.root);
    // Compared in bytes; a required_bytes of 0 marks every listed drive as enough.
    info.enough_space = info.free_bytes >= required_bytes;
    list.push_back(std::move(info));
  }
  return list;
}

void SortDiskInfoList(std::vector<DiskInfo>::iterator first, std::vector<DiskInfo>::iterator last) {
  // Keys in order: enough space, then SSD, then non-USB, then more free bytes; equal drives keep
  // their order. A USB SSD with enough space sorts ahead of a non-USB HDD with enough space.
  std::stable_sort(first, last, [](const DiskInfo& a, const DiskInfo& b) {
    if (a.enough_space != b.enough_space) return a.enough_space;
    if (a.is_ssd != b.is_ssd) return a.is_ssd;
    if (a.is_usb != b.is_usb) return !a.is_usb;
    return a.free_bytes > b.free_bytes;
  });
}

std::wstring GetPhysicalDrivePath(const std::wstring& path) {
  if (path.empty()) return {};
  // Only the first character counts: "d:/games" on disk 1 gives "\\.\PhysicalDrive1"; a path not
  // starting with a letter gives an empty string.
  wchar_t letter = Upper(path[0]);
  if (letter < L'A' || letter > L'Z') return {};
  auto number = GetDiskSystem().DiskNumber(letter);
  if (!number) return {};
  return L"\\\\.\\PhysicalDrive" + std::to_wstring(*number);
}

namespace {
std::optional<uint32_t> PhysicalNumber(const std::wstring& physical) {
  static const std::wstring kPrefix = L"\\\\.\\PhysicalDrive";
  // Any string without the exact prefix, empty included, gives no number, and stoul throws when no
  // digits follow it.
  if (physical.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  try {
    return static_cast<uint32_t>(std::stoul(physical.substr(kPrefix.size())));
  } catch (...) {
    return std::nullopt;
  }
}
}  // namespace

bool IsSsdDrive(const std::wstring& path) {
  auto number = PhysicalNumber(GetPhysicalDrivePath(path));
  if (!number) return false;
  auto a = GetDiskSystem().QueryDisk(*number, /*read_write=*/true);
  // A reported rotation rate decides alone, exactly 1 meaning SSD; otherwise both trim enabled and
  // an explicit no-seek-penalty answer are needed, and a missing answer counts against.
  if (a.rotation_rate) return *a.rotation_rate == 1;
  bool trim = a.trim_enabled && *a.trim_enabled;
  bool no_seek_penalty = a.incurs_seek_penalty && !*a.incurs_seek_penalty;
  return trim && no_seek_penalty;
}

bool IsUsbDrive(const std::wstring& path) {
  auto number = PhysicalNumber(GetPhysicalDrivePath(path));
  if (!number) return false;
  auto a = GetDiskSystem().QueryDisk(*number, /*read_write=*/false);
  return a.bus_type && *a.bus_type == kBusTypeUsb;
}

bool IsOnSystemDrive(const std::wstring& path) {
  std::wstring windir = GetDiskSystem().WindowsDirectory();
  if (windir.empty() || path.empty()) return false;
  return Upper(windir[0]) == Upper(path[0]);
}

std::optional<std::wstring> GetVolumeFileSystemName(wchar_t letter) {
  return GetDiskSystem().FileSystemName(letter);
}

bool IsNtfsOrRefsDrive(wchar_t letter) {
  if (letter < L'A' || letter > L'Z') return false;
  auto name = GetVolumeFileSystemName(letter);
  if (!name) return false;
  // NTFS and ReFS match in any case, but kNativeFileSystems names must match exactly, so "EXT4" is
  // refused.
  if (platform::text::EqualsNoCase(*name, L"NTFS") || platform::text::EqualsNoCase(*name, L"ReFS")) return true;
  return std::any_of(std::begin(kNativeFileSystems), std::end(kNativeFileSystems),
                     [&](const wchar_t* fs) { return *name == fs; });
}

bool CanWriteToDrive(wchar_t letter) {
  DiskSystem& sys = GetDiskSystem();
  if (sys.RootReadOnly(letter)) return false;
  std::wstring root = std::wstring(1, letter) + L":\\";
  // 56 characters and the terminating zero: 114 bytes of UTF-16.
  std::wstring marker = L"Cobblet engine write test - Playnook installer checking";
  // resize pads with dots or cuts to exactly 56 characters, whatever the literal's length.
  marker.resize(56, L'.');
  marker.push_back(L'\0');
  std::string bytes = platform::text::WideToUtf16Le(marker);
  return sys.WriteTestFile(root + L"\\cobblet_temp.txt", bytes);
}

// The loop starts at C, so A and B are never chosen; with >=, a later letter with equal free space
// replaces an earlier one, and each candidate must be fixed, NTFS-like, not USB and pass the write
// test.
DriveSpace GetLargestUsableDrive() {
  DiskSystem& sys = GetDiskSystem();
  DriveSpace best;
  uint32_t mask = sys.LogicalDrives();
  for (wchar_t letter = L'C'; letter <= L'Z'; ++letter) {
    if (!HasLetter(mask, letter)) continue;
    if (sys.DriveType(letter) != kDriveFixed) continue;
    if (!IsNtfsOrRefsDrive(letter) || IsUsbVolume(letter) || !CanWriteToDrive(letter)) continue;
    auto space = sys.FreeSpace(letter);
    if (!space) continue;
    if (space->free_to_caller >= best.free_bytes) best = {space->free_to_caller, letter};
  }
  return best;
}

int32_t GetImageDiskBusType(const std::wstring& image_folder) {
  int32_t bus = 0;
  if (!image_folder.empty()) {
    // Only the folder's first character, upper-cased, is asked; an empty folder or a failed query
    // stores and returns 0.
    if (auto b = GetDiskSystem().VolumeBusType(Upper(image_folder[0]))) bus = static_cast<int32_t>(*b);
  }
  g_image_bus_type.store(bus);
  return bus;
}

int32_t GetImageDiskBusType() {
  return GetImageDiskBusType(MultiInst::GetInstance().GetComponentPath(kComponentImage, false));
}

int32_t LastImageDiskBusType() { return g_image_bus_type.load(); }

}  // namespace base
