/*
 * Gathers hardware facts from sysfs and block devices: adapters from /sys/class/net, disks from
 * /sys/block, and ATA identify data by ioctl. Disk numbers are indexes into the sorted list
 * PhysicalDiskNames builds, and ReadAtaIdentify and ReadDiskDescriptor rebuild that list on every
 * call, so both read the same disk for a number. The file helpers return nullopt for unreadable
 * files, letting callers keep defaults.
 */
#include "platform/hwid/hwid.h"

#include <fcntl.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/facts/cpu.h"

namespace platform::hwid {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sysfs text ends with a newline; both ends lose spaces, tabs, newlines, CR and NUL.
std::string Trim(std::string s) {
  auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\0'; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  size_t start = 0;
  while (start < s.size() && blank(s[start])) ++start;
  return s.substr(start);
}

std::optional<uint64_t> ReadNumber(const fs::path& path) {
  auto text = ReadFile(path);
  if (!text) return std::nullopt;
  try {
    return std::stoull(Trim(*text));
  } catch (...) {
    return std::nullopt;
  }
}

// Takes the first six colon-separated two-digit hex groups and ignores what follows, so longer
// hardware addresses give their first six bytes. *out is written only on success, so a malformed
// or empty address leaves it zero.
bool ParseMac(const std::string& text, std::array<uint8_t, 6>* out) {
  std::array<uint8_t, 6> mac{};
  std::string t = Trim(text);
  size_t pos = 0;
  for (int i = 0; i < 6; ++i) {
    if (pos + 2 > t.size()) return false;
    unsigned v = 0;
    for (int k = 0; k < 2; ++k) {
      char c = t[pos + k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return false;
    }
    mac[i] = static_cast<uint8_t>(v);
    pos += 2;
    if (i < 5) {
      if (pos >= t.size() || t[pos] != ':') return false;
      ++pos;
    }
  }
  *out = mac;
  return true;
}

}  // namespace

std::vector<NetworkAdapter> ListNetworkAdapters() {
  std::vector<NetworkAdapter> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/class/net", ec)) {
    fs::path dir = entry.path();
    auto arp_type = ReadNumber(dir / "type");
    // Entries whose type cannot be read are skipped; the type is the ARP hardware type, with 1
    // taken as Ethernet and 512 as PPP below.
    if (!arp_type || *arp_type == 772) continue;  // loopback
    NetworkAdapter a;
    a.name = dir.filename().string();
    a.index = static_cast<uint32_t>(ReadNumber(dir / "ifindex").value_or(0));
    if (auto text = ReadFile(dir / "address")) ParseMac(*text, &a.address);
    const bool wireless = fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec);
    const bool has_device = fs::exists(dir / "device", ec);
    // Wireless markers win over the ARP type; an Ethernet type without a device link, a virtual
    // interface, gets subtype 0. Any other type keeps kIfTypeOther and subtype 0.
    if (wireless) {
      a.type = kIfTypeWireless;
      a.media_subtype = 2;
    } else if (*arp_type == 1) {
      a.type = kIfTypeEthernet;
      a.media_subtype = has_device ? 1 : 0;
    } else if (*arp_type == 512) {
      a.type = kIfTypePpp;
    }
    if (has_device) {
      std::string real = fs::canonical(dir / "device", ec).string();
      // A USB adapter's path also runs through a PCI host controller, so any "/usb" in it rules
      // the adapter out.
      a.on_pci = !ec && real.find("/pci") != std::string::npos && real.find("/usb") == std::string::npos;
    }
    out.push_back(std::move(a));
  }
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.index < y.index; });
  return out;
}

std::vector<std::string> PhysicalDiskNames() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
    std::string name = entry.path().filename().string();
    // Drops loop, RAM, zram, optical, device-mapper and md devices by name prefix, then anything
    // without a device link.
    if (name.rfind("loop", 0) == 0 || name.rfind("ram", 0) == 0 || name.rfind("zram", 0) == 0 ||
        name.rfind("sr", 0) == 0 || name.rfind("dm-", 0) == 0 || name.rfind("md", 0) == 0) {
      continue;
    }
    if (!fs::exists(entry.path() / "device", ec)) continue;
    names.push_back(name);
  }
  // Name order fixes the numbering: sda, nvme0n1 and sdb give 0 nvme0n1, 1 sda, 2 sdb.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::array<uint16_t, 256>> ReadAtaIdentify(int number) {
  std::vector<std::string> disks = PhysicalDiskNames();
  if (number < 0 || static_cast<size_t>(number) >= disks.size()) return std::nullopt;
  std::string dev = "/dev/" + disks[number];
  int fd = ::open(dev.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  uint16_t words[256] = {};
  // Fills 256 words; a device without ATA identify support fails here and gives nullopt.
  int rc = ::ioctl(fd, HDIO_GET_IDENTITY, words);
  ::close(fd);
  if (rc != 0) return std::nullopt;
  std::array<uint16_t, 256> out{};
  std::memcpy(out.data(), words, sizeof(words));
  return out;
}

std::optional<DiskDescriptor> ReadDiskDescriptor(int number) {
  std::vector<std::string> disks = PhysicalDiskNames();
  if (number < 0 || static_cast<size_t>(number) >= disks.size()) return std::nullopt;
  fs::path block = fs::path("/sys/block") / disks[number];
  fs::path device = block / "device";
  DiskDescriptor d;
  // Serial sources are tried in this order; the VPD page's first 4 bytes are its header, so a page
  // of 4 bytes or fewer gives no serial.
  if (auto s = ReadFile(device / "serial")) {
    d.serial = Trim(*s);                              // NVMe
  } else if (auto s2 = ReadFile(block / "serial")) {
    d.serial = Trim(*s2);                             // virtio
  } else if (auto vpd = ReadFile(device / "vpd_pg80"); vpd && vpd->size() > 4) {
    d.serial = Trim(vpd->substr(4));                  // SCSI unit serial number page
  }
  // No serial means no descriptor even when model and firmware could be read.
  if (d.serial.empty()) return std::nullopt;
  if (auto m = ReadFile(device / "model")) d.model = Trim(*m);
  if (auto f = ReadFile(device / "firmware_rev")) d.firmware = Trim(*f);
  else if (auto r = ReadFile(device / "rev")) d.firmware = Trim(*r);
  return d;
}

std::string CpuBrandString() { return facts::CpuBrand(); }

}  // namespace platform::hwid
