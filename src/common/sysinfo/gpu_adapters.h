// Display adapters, process usage and the system summary (facts for the diagnosis log).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace base {

struct GpuAdapter {
  int32_t vendor_code = 0;
  std::wstring description;
  std::wstring driver_date;
  std::wstring driver_version;
  std::wstring device_id;
  std::wstring vendor_id;
};

// 3 NVIDIA, 2 AMD, 1 Intel, 4 Qualcomm, 0 other (case-sensitive search of the hardware id).
int32_t GetGpuVendorFromHardwareId(const std::wstring& hardware_id);
// Four hexadecimal digits after the first "VEN_" / "DEV_" that has them, or empty.
std::wstring ExtractVendorId(const std::wstring& hardware_id);
std::wstring ExtractDeviceId(const std::wstring& hardware_id);

// Display adapters in device order (on Linux: the DRM cards of the host's PCI bus).
std::vector<GpuAdapter> EnumDisplayAdapters();
std::wstring FormatDisplayAdapter(const GpuAdapter& adapter);
std::wstring JoinDisplayAdapters(std::vector<GpuAdapter>::const_iterator first,
                                 std::vector<GpuAdapter>::const_iterator last);
std::wstring GetDisplayAdaptersText();

}  // namespace base
