// The display devices the kernel drives (/sys/class/drm), read under the host root.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::facts {

struct GpuDevice {
  std::string card;                        // "card0"
  std::optional<std::uint16_t> vendor_id;  // PCI ids; both or neither
  std::optional<std::uint16_t> device_id;
  std::string driver;                      // "i915"; empty when no driver is bound
  std::string driver_version;              // the driver module's version; empty when it has none
};

// The cards ("card0", not their connectors "card0-HDMI-A-1") in number order; at most
// kMaxGpuDevices.
inline constexpr size_t kMaxGpuDevices = 64;
std::vector<GpuDevice> ListGpuDevices();

// A PCI id as sysfs writes it ("0x10de\n"); nullopt when it is not one.
std::optional<std::uint16_t> ParsePciId(std::string_view text);

}  // namespace platform::facts
