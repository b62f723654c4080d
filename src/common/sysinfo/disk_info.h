// Fixed disks and the install-disk choice.
//
// Three families of operations: the disk scanner (groups drives by physical disk and
// picks the install disk by a fixed list of strategies), the disk list with its per-path
// facts, and two single values (largest usable drive, bus type of the image volume).
// Nothing here throws, logs or reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace base {

struct DiskInfo {
  std::wstring root;  // "C:/" for list entries
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;  // available to the caller
  bool is_system_drive = false;
  bool is_ssd = false;
  bool is_usb = false;
  bool enough_space = false;
};

struct InstallDiskChoice {
  wchar_t drive_letter = L'C';
  int32_t strategy = 0;  // 1..8 from the scan, 10 for a requested letter, 0 nothing found
  uint64_t free_mb = 0;
  int32_t disk_type = 0;  // 0 none, 1 SSD, 2 HDD
  bool operator==(const InstallDiskChoice&) const = default;
};

struct ScannedDrive {
  wchar_t letter = 0;
  uint64_t free_mb = 0;
};

struct DriveSpace {
  uint64_t free_bytes = 0;
  wchar_t letter = L'C';
};

// The volume and storage queries the operations are built on. The default forwards to
// the machine's real drives; tests install a table of their own.
class DiskSystem {
 public:
  struct StorageAnswers {
    std::optional<bool> trim_enabled;
    std::optional<bool> incurs_seek_penalty;
    std::optional<uint16_t> rotation_rate;  // ATA IDENTIFY word 217
    std::optional<uint32_t> bus_type;
  };
  struct Space {
    uint64_t free_to_caller = 0;
    uint64_t total = 0;
  };

  virtual ~DiskSystem() = default;
  virtual uint32_t LogicalDrives() = 0;
  virtual int DriveType(wchar_t letter) = 0;
  virtual std::optional<Space> FreeSpace(wchar_t letter) = 0;
  virtual std::optional<std::wstring> FileSystemName(wchar_t letter) = 0;
  virtual bool RootReadOnly(wchar_t letter) = 0;
  virtual std::optional<uint32_t> DiskNumber(wchar_t letter) = 0;
  // Queries of a physical disk; `read_write` is the access the disk was opened with
  // (the ATA pass-through is refused without it).
  virtual StorageAnswers QueryDisk(uint32_t disk_number, bool read_write) = 0;
  virtual std::optional<uint32_t> VolumeBusType(wchar_t letter) = 0;
  virtual std::wstring WindowsDirectory() = 0;
  virtual bool WriteTestFile(const std::wstring& path, const std::string& bytes) = 0;
};

DiskSystem& GetDiskSystem();
// Tests: replace the disk system (nullptr restores the real one). Not thread-safe.
void SetDiskSystemForTesting(DiskSystem* system);

inline constexpr int kDriveFixed = 3;
inline constexpr uint32_t kBusTypeUsb = 7;

class DiskScanner {
 public:
  DiskScanner();
  void ClassifyDisks();
  void AddDiskDrives(uint64_t disk_number, bool is_ssd);
  static InstallDiskChoice PickInstallDisk(std::vector<ScannedDrive>& ssd, std::vector<ScannedDrive>& hdd);

  std::vector<ScannedDrive>& ssd_list() { return ssd_; }
  std::vector<ScannedDrive>& hdd_list() { return hdd_; }

 private:
  std::unordered_map<uint64_t, std::vector<wchar_t>> disks_;
  std::vector<uint64_t> disk_order_;  // first-seen order of the map's keys
  std::vector<ScannedDrive> ssd_;
  std::vector<ScannedDrive> hdd_;
  bool scanned_ = false;
};

InstallDiskChoice ChooseInstallDisk();
std::pair<InstallDiskChoice, InstallDiskChoice> ChooseInstallDiskFor(wchar_t letter);

bool IsSsdDevice(uint32_t disk_number);  // the scanner's test
bool IsUsbVolume(wchar_t letter);        // the scanner's USB test

std::vector<DiskInfo> GetDiskInfoList(uint64_t required_bytes);
void SortDiskInfoList(std::vector<DiskInfo>::iterator first, std::vector<DiskInfo>::iterator last);

std::wstring GetPhysicalDrivePath(const std::wstring& path);
bool IsSsdDrive(const std::wstring& path);
bool IsUsbDrive(const std::wstring& path);
bool IsOnSystemDrive(const std::wstring& path);
bool IsNtfsOrRefsDrive(wchar_t letter);
std::optional<std::wstring> GetVolumeFileSystemName(wchar_t letter);

DriveSpace GetLargestUsableDrive();
bool CanWriteToDrive(wchar_t letter);

// Bus type of the volume holding `image_folder` (the image component's folder); stores it
// in the process-wide value and returns it. 0 when unknown.
int32_t GetImageDiskBusType(const std::wstring& image_folder);
// The same for the image component's folder (MultiInst).
int32_t GetImageDiskBusType();
int32_t LastImageDiskBusType();

}  // namespace base
