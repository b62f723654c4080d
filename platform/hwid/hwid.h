// Hardware identity sources: network adapters, disk identify data, the processor brand.
// Real facts of this machine from /sys and CPUID.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::hwid {

// Windows adapter types (IF_TYPE_*).
inline constexpr uint32_t kIfTypeOther = 1;
inline constexpr uint32_t kIfTypeEthernet = 6;
inline constexpr uint32_t kIfTypePpp = 23;
inline constexpr uint32_t kIfTypeWireless = 71;

struct NetworkAdapter {
  std::string name;                  // interface name ("eth0")
  uint32_t index = 0;                // interface index; the list is in this order
  std::array<uint8_t, 6> address{};  // first 6 bytes of the hardware address, zero if none
  uint32_t type = kIfTypeOther;
  // The network class's media sub-type: 1 wired 802.3, 2 wireless, 0 unknown (virtual).
  uint32_t media_subtype = 0;
  bool on_pci = false;  // the device sits on a PCI bus (not USB, not virtual)
};

// Every adapter but loopback, in interface-index order.
std::vector<NetworkAdapter> ListNetworkAdapters();

struct DiskDescriptor {
  std::string serial, model, firmware;  // trailing blanks removed
};

// Physical disks (block devices backed by a device, no loops, RAM disks or optical drives),
// in name order: index 0 stands for PhysicalDrive0.
std::vector<std::string> PhysicalDiskNames();

// ATA IDENTIFY DEVICE data (256 words) of disk `number`, where the device answers
// (HDIO_GET_IDENTITY); nullopt otherwise.
std::optional<std::array<uint16_t, 256>> ReadAtaIdentify(int number);

// Serial, model and firmware revision of disk `number` from sysfs (NVMe, SCSI VPD page 0x80,
// virtio serial); nullopt when the disk reports no serial.
std::optional<DiskDescriptor> ReadDiskDescriptor(int number);

// The processor brand text of CPUID 0x80000002-4 up to its first NUL (untrimmed); empty when
// the processor reports none.
std::string CpuBrandString();

}  // namespace platform::hwid
