/*
 * Builds display-adapter records from the platform's GPU device list. Each device that has both
 * numeric ids gets a synthetic PCI hardware-id string, and that string goes through the same
 * vendor-code and id-extraction parsing used for any hardware id. Adapters are formatted as their
 * description with the driver date in parentheses, then joined with newlines into one text.
 */
#include "src/common/sysinfo/gpu_adapters.h"

#include <algorithm>
#include <cwctype>

#include <fmt/xchar.h>

#include "platform/facts/gpu.h"
#include "platform/text/text.h"

namespace base {
namespace {

// Accepts only hex digits below 0x80, so an extracted id only ever holds the characters 0-9, a-f
// and A-F.
bool IsHex(wchar_t c) { return std::iswxdigit(static_cast<wint_t>(c)) && c < 0x80; }

// The four hex digits after the first occurrence of `tag` that is followed by four of them.
std::wstring ExtractAfter(const std::wstring& id, const std::wstring& tag) {
  // Searching again from pos + 1 skips a tag followed by non-hex text and lets a later occurrence
  // match: in "VEN_ZZZZ&VEN_12AB" the result is "12AB".
  for (size_t pos = id.find(tag); pos != std::wstring::npos; pos = id.find(tag, pos + 1)) {
    size_t start = pos + tag.size();
    // A tag this close to the end leaves no later occurrence room for four characters either, so
    // the search stops and returns empty.
    if (start + 4 > id.size()) break;
    if (std::all_of(id.begin() + start, id.begin() + start + 4, IsHex)) return id.substr(start, 4);
  }
  return {};
}

}  // namespace

// The checks run in this order and the first hit wins. The search is case-sensitive and looks
// anywhere in the string, so a lowercase "ven_" never matches and gives 0.
int32_t GetGpuVendorFromHardwareId(const std::wstring& id) {
  if (id.find(L"VEN_10DE") != std::wstring::npos) return 3;
  if (id.find(L"VEN_1002") != std::wstring::npos) return 2;
  if (id.find(L"VEN_8086") != std::wstring::npos) return 1;
  if (id.find(L"VEN_5143") != std::wstring::npos || id.find(L"VEN_QCOM") != std::wstring::npos) return 4;
  return 0;
}

std::wstring ExtractVendorId(const std::wstring& id) { return ExtractAfter(id, L"VEN_"); }
std::wstring ExtractDeviceId(const std::wstring& id) { return ExtractAfter(id, L"DEV_"); }

std::vector<GpuAdapter> EnumDisplayAdapters() {
  std::vector<GpuAdapter> adapters;
  for (const platform::facts::GpuDevice& device : platform::facts::ListGpuDevices()) {
    GpuAdapter a;
    // The card name stands in when the driver name is empty.
    a.description = platform::text::Utf8ToWide(device.driver.empty() ? device.card : device.driver);
    // Without both ids, the vendor code stays 0 and both id strings stay empty.
    if (device.vendor_id && device.device_id) {
      const std::wstring hardware_id =
          fmt::format(L"PCI\\VEN_{:04X}&DEV_{:04X}", *device.vendor_id, *device.device_id);
      a.vendor_code = GetGpuVendorFromHardwareId(hardware_id);
      a.device_id = ExtractDeviceId(hardware_id);
      a.vendor_id = ExtractVendorId(hardware_id);
    }
    a.driver_version = platform::text::Utf8ToWide(device.driver_version);
    adapters.push_back(std::move(a));
  }
  return adapters;
}

std::wstring FormatDisplayAdapter(const GpuAdapter& adapter) {
  // EnumDisplayAdapters never sets driver_date, so its adapters format as "description()".
  return adapter.description + L"(" + adapter.driver_date + L")";
}

std::wstring JoinDisplayAdapters(std::vector<GpuAdapter>::const_iterator first,
                                 std::vector<GpuAdapter>::const_iterator last) {
  std::wstring out;
  for (auto it = first; it != last; ++it) {
    // The separator goes only between entries: an empty range gives an empty string, and the
    // result has no trailing newline.
    if (it != first) out += L"\n";
    out += FormatDisplayAdapter(*it);
  }
  return out;
}

std::wstring GetDisplayAdaptersText() {
  auto adapters = EnumDisplayAdapters();
  return JoinDisplayAdapters(adapters.cbegin(), adapters.cend());
}

}  // namespace base
