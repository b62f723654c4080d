// Volume and storage-device facts of the machine's drives, shaped like the Windows
// volume and storage queries the detection code asks. Each drive letter stands for the
// folder it maps to (platform/machine); the facts are those of the file system and block
// device that hold that folder. Nothing here throws or logs; a failed query is nullopt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::disk {

// GetDriveType values.
inline constexpr int kDriveUnknown = 0;
inline constexpr int kDriveNoRootDir = 1;
inline constexpr int kDriveRemovable = 2;
inline constexpr int kDriveFixed = 3;

// STORAGE_BUS_TYPE values that Linux can tell apart.
inline constexpr uint32_t kBusUnknown = 0;
inline constexpr uint32_t kBusScsi = 1;
inline constexpr uint32_t kBusAta = 3;
inline constexpr uint32_t kBusUsb = 7;
inline constexpr uint32_t kBusSata = 11;
inline constexpr uint32_t kBusVirtual = 14;
inline constexpr uint32_t kBusNvme = 17;

// Bit n set for each mapped drive letter 'A' + n whose folder exists.
uint32_t GetLogicalDrives();

int GetDriveType(wchar_t letter);

struct FreeSpace {
  uint64_t free_to_caller = 0;
  uint64_t total = 0;
  uint64_t total_free = 0;
};
std::optional<FreeSpace> GetDiskFreeSpace(wchar_t letter);

// The file-system type of the volume ("ext4", "xfs", "tmpfs", "vfat", ...).
std::optional<std::string> GetVolumeFileSystemName(wchar_t letter);

// True when the drive's root cannot be written (read-only mount or no write permission).
bool IsReadOnly(wchar_t letter);

// Number of the physical disk holding the volume (IOCTL_STORAGE_GET_DEVICE_NUMBER and
// the first extent of IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS): the whole-disk device number
// for a block device, the volume's own device number otherwise.
std::optional<uint32_t> GetDiskNumber(wchar_t letter);

// Answers of the storage-property queries of one physical disk; nullopt: not answered.
struct StorageAnswers {
  std::optional<bool> trim_enabled;          // StorageDeviceTrimProperty
  std::optional<bool> incurs_seek_penalty;   // StorageDeviceSeekPenaltyProperty
  std::optional<uint16_t> rotation_rate;     // ATA IDENTIFY word 217
  std::optional<uint32_t> bus_type;          // StorageDeviceProperty
};
StorageAnswers QueryDisk(uint32_t disk_number);

// StorageDeviceProperty bus type of the volume's device.
std::optional<uint32_t> GetVolumeBusType(wchar_t letter);

// The Windows directory (its first letter names the system drive).
std::wstring GetWindowsDirectory();

// Creates `windows_path` (never following a link), writes `bytes`, closes and deletes it.
// Returns whether the write succeeded.
bool WriteAndDeleteFile(const std::wstring& windows_path, const std::string& bytes);

}  // namespace platform::disk
