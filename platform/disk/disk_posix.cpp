/*
 * Answers the drive queries on a POSIX host by mapping each drive letter to its native folder
 * through machine::FindDrive, then asking stat, statvfs, /proc/self/mountinfo and sysfs about that
 * folder. Volume facts come from the folder's st_dev. Disk facts come from the sysfs folder of
 * that device, climbing from a partition to its whole disk. Disk numbers pack major and minor into
 * one uint32, and QueryDisk unpacks the same layout, so a number from GetDiskNumber goes straight
 * into QueryDisk.
 */
#include "platform/disk/disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "platform/host/host_files.h"
#include "platform/machine/machine.h"
#include "platform/machine/win_path.h"

namespace fs = std::filesystem;

namespace platform::disk {
namespace {

// Nullopt when the letter is unmapped or its folder is not a directory; an error code also counts
// as missing. Every per-drive query starts here, so an unmapped letter fails alike everywhere.
std::optional<fs::path> DriveFolder(wchar_t letter) {
  auto drive = machine::FindDrive(letter);
  if (!drive) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(drive->native, ec)) return std::nullopt;
  return drive->native;
}

// stat follows links, so the device is that of the file system the folder really lives on.
std::optional<dev_t> VolumeDevice(wchar_t letter) {
  auto folder = DriveFolder(letter);
  if (!folder) return std::nullopt;
  struct stat st;
  if (::stat(folder->c_str(), &st) != 0) return std::nullopt;
  return st.st_dev;
}

// Major goes above bit 20 and minor takes the low 20 bits, e.g. major 8, minor 17 gives (8 << 20)
// | 17 = 8388625; minor bits above 20 are dropped.
uint32_t Encode(unsigned maj, unsigned min) { return (maj << 20) | (min & 0xFFFFF); }

// sysfs folder of a block device number ("/sys/dev/block/M:m" resolved), if any.
std::optional<fs::path> BlockSysDir(unsigned maj, unsigned min) {
  if (maj == 0) return std::nullopt;  // anonymous devices (tmpfs, overlay, ...)
  std::error_code ec;
  fs::path link = host::HostPath("/sys/dev/block/" + std::to_string(maj) + ":" + std::to_string(min));
  // Resolving the link gives the real device folder: its path names the bus chain that BusOf
  // reads, and a partition's parent is its disk.
  fs::path real = fs::canonical(link, ec);
  if (ec) return std::nullopt;
  return real;
}

// The whole-disk sysfs folder for a volume device (a partition's parent).
std::optional<fs::path> DiskSysDir(dev_t dev) {
  auto dir = BlockSysDir(major(dev), minor(dev));
  if (!dir) return std::nullopt;
  std::error_code ec;
  // A partition's folder holds a "partition" file and sits inside its disk's folder, e.g.
  // .../sda/sda1 gives .../sda; a whole disk is returned as is.
  if (fs::exists(*dir / "partition", ec)) return dir->parent_path();
  return dir;
}

// Reads at most 255 bytes, enough for one-line sysfs attributes; "1\n" becomes "1", and an empty
// file gives an empty string, not nullopt.
std::optional<std::string> ReadTrimmed(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
  ::close(fd);
  if (n < 0) return std::nullopt;
  std::string s(buf, static_cast<size_t>(n));
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::optional<uint64_t> ReadNumber(const fs::path& p) {
  auto s = ReadTrimmed(p);
  if (!s || s->empty()) return std::nullopt;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s->c_str(), &end, 10);
  // Text after the digits, as in "1 2", makes the value unreadable rather than truncated.
  if (!end || *end != '\0') return std::nullopt;
  return v;
}

// Tested in order and the first match wins: a path holding both "/usb" and "/host" is USB, and one
// holding "/ata" and "/host" is SATA.
uint32_t BusOf(const fs::path& sys_dir) {
  const std::string p = sys_dir.string();
  if (p.find("/usb") != std::string::npos) return kBusUsb;
  if (p.find("/nvme") != std::string::npos) return kBusNvme;
  if (p.find("/virtio") != std::string::npos) return kBusVirtual;
  if (p.find("/ata") != std::string::npos) return kBusSata;
  if (p.find("/host") != std::string::npos) return kBusScsi;
  return kBusUnknown;
}

// Unescapes the octal escapes (\040 and the like) of /proc/self/mountinfo fields.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      int v = 0;
      bool ok = true;
      for (size_t k = 1; k <= 3; ++k) {
        if (i + k >= s.size() || s[i + k] < '0' || s[i + k] > '7') { ok = false; break; }
        v = v * 8 + (s[i + k] - '0');
      }
      if (ok) {
        out += static_cast<char>(v);
        // Skips the three digits; the loop's ++i skips the backslash.
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

uint32_t GetLogicalDrives() {
  uint32_t mask = 0;
  for (const auto& d : machine::Drives()) {
    std::error_code ec;
    // Letters outside A-Z are ignored; C (n = 2) sets 0x4. Existence is checked anew on each call.
    if (d.letter >= L'A' && d.letter <= L'Z' && fs::is_directory(d.native, ec)) mask |= 1u << (d.letter - L'A');
  }
  return mask;
}

int GetDriveType(wchar_t letter) {
  auto dev = VolumeDevice(letter);
  if (!dev) return kDriveNoRootDir;
  if (auto disk = DiskSysDir(*dev)) {
    // Read from the whole disk, so a partition of a removable disk is removable; no sysfs folder
    // (tmpfs, overlay) or an unreadable attribute means fixed.
    if (ReadNumber(*disk / "removable").value_or(0) == 1) return kDriveRemovable;
  }
  return kDriveFixed;
}

std::optional<FreeSpace> GetDiskFreeSpace(wchar_t letter) {
  auto folder = DriveFolder(letter);
  if (!folder) return std::nullopt;
  struct statvfs sv;
  if (::statvfs(folder->c_str(), &sv) != 0) return std::nullopt;
  FreeSpace f;
  // statvfs counts in f_frsize units, e.g. 1000 blocks of 4096 give 4096000 bytes; f_bavail leaves
  // out blocks reserved for root, so free_to_caller can be below total_free.
  f.free_to_caller = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
  f.total = static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize;
  f.total_free = static_cast<uint64_t>(sv.f_bfree) * sv.f_frsize;
  return f;
}

std::optional<std::string> GetVolumeFileSystemName(wchar_t letter) {
  auto folder = DriveFolder(letter);
  if (!folder) return std::nullopt;
  std::error_code ec;
  // The folder's real path is what gets matched against mount points, so a folder reached through
  // a link is found under its target's mount.
  fs::path real = fs::canonical(*folder, ec);
  if (ec) return std::nullopt;
  auto info = host::ReadHostFile("/proc/self/mountinfo");
  if (!info) return std::nullopt;
  std::istringstream in(*info);
  std::string line, best_type;
  size_t best_len = 0;
  bool found = false;
  const std::string target = real.string();
  while (std::getline(in, line)) {
    // id parent maj:min root mount-point options [optional fields] - type source super-options
    std::istringstream fields(line);
    std::string id, parent, devno, root, mount_point;
    if (!(fields >> id >> parent >> devno >> root >> mount_point)) continue;
    // The type is found after the " - " separator by text, because the optional fields before it
    // vary in number.
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type;
    if (!(tail >> type)) continue;
    std::string mp = Unescape(mount_point);
    // A prefix must end at a path separator, so "/mnt/a" does not claim "/mnt/ab"; "/" holds
    // everything.
    bool under = target == mp || mp == "/" ||
                 (target.size() > mp.size() && target.compare(0, mp.size(), mp) == 0 && target[mp.size()] == '/');
    // The longest mount point wins: for "/home/u", "/home" beats "/".
    if (under && mp.size() >= best_len) {  // later lines over-mount earlier ones
      best_len = mp.size();
      best_type = type;
      found = true;
    }
  }
  if (!found) return std::nullopt;
  return best_type;
}

bool IsReadOnly(wchar_t letter) {
  auto folder = DriveFolder(letter);
  // A drive with no folder counts as read-only.
  if (!folder) return true;
  struct statvfs sv;
  if (::statvfs(folder->c_str(), &sv) == 0 && (sv.f_flag & ST_RDONLY)) return true;
  // A failed statvfs falls through to this check of the caller's write permission.
  return ::access(folder->c_str(), W_OK) != 0;
}

std::optional<uint32_t> GetDiskNumber(wchar_t letter) {
  auto dev = VolumeDevice(letter);
  if (!dev) return std::nullopt;
  if (auto disk = DiskSysDir(*dev)) {
    // The disk's own "M:m" is used so that every partition of one disk gives the same number;
    // otherwise the volume's own device is encoded.
    auto devno = ReadTrimmed(*disk / "dev");
    unsigned maj = 0, min = 0;
    if (devno && std::sscanf(devno->c_str(), "%u:%u", &maj, &min) == 2) return Encode(maj, min);
  }
  return Encode(major(*dev), minor(*dev));
}

StorageAnswers QueryDisk(uint32_t disk_number) {
  StorageAnswers a;
  // Undoes Encode; a number with major 0 finds no folder, so every answer stays nullopt.
  auto dir = BlockSysDir(disk_number >> 20, disk_number & 0xFFFFF);
  if (!dir) return a;
  if (auto rot = ReadNumber(*dir / "queue/rotational")) a.incurs_seek_penalty = *rot != 0;
  if (auto discard = ReadNumber(*dir / "queue/discard_max_bytes")) a.trim_enabled = *discard != 0;
  // Set whenever the folder exists: kBusUnknown when the path matches no bus.
  a.bus_type = BusOf(*dir);
  // ATA IDENTIFY needs a pass-through the stand-in does not offer: never answered.
  return a;
}

std::optional<uint32_t> GetVolumeBusType(wchar_t letter) {
  auto dev = VolumeDevice(letter);
  if (!dev) return std::nullopt;
  auto disk = DiskSysDir(*dev);
  // Unlike QueryDisk, no sysfs folder gives nullopt, not kBusUnknown.
  if (!disk) return std::nullopt;
  return BusOf(*disk);
}

// Fixed, whatever the drive mapping.
std::wstring GetWindowsDirectory() { return L"C:\\Windows"; }

bool WriteAndDeleteFile(const std::wstring& windows_path, const std::string& bytes) {
  fs::path native = machine::ToNativePath(windows_path);
  // An empty native path means the Windows path maps to no drive; nothing is touched.
  if (native.empty()) return false;
  // With O_EXCL and O_NOFOLLOW an existing name, even a symlink, fails with EEXIST instead of
  // being opened.
  int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    // A leftover (or a planted link): remove the name itself, never what it points to.
    ::unlink(native.c_str());
    fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  // Loops over short writes and retries EINTR; any other failure stops, but the file is still
  // closed and removed. Empty bytes create and delete the file and return true.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  ::unlink(native.c_str());
  return ok;
}

}  // namespace platform::disk
