#include "src/common/sysinfo/gpu_adapters.h"

#include <algorithm>
#include <cctype>
#include <cwctype>
#include <filesystem>

#include "platform/host/host_files.h"
#include "platform/text/text.h"

namespace fs = std::filesystem;

namespace base {
namespace {

bool IsHex(wchar_t c) { return std::iswxdigit(static_cast<wint_t>(c)) && c < 0x80; }

// The four hex digits after the first occurrence of `tag` that is followed by four of them.
std::wstring ExtractAfter(const std::wstring& id, const std::wstring& tag) {
  for (size_t pos = id.find(tag); pos != std::wstring::npos; pos = id.find(tag, pos + 1)) {
    size_t start = pos + tag.size();
    if (start + 4 > id.size()) break;
    if (std::all_of(id.begin() + start, id.begin() + start + 4, IsHex)) return id.substr(start, 4);
  }
  return {};
}

std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

std::wstring HexOf(const std::string& sysfs_value) {  // "0x10de" -> "10DE"
  std::string v = Trim(sysfs_value);
  if (v.rfind("0x", 0) == 0) v = v.substr(2);
  std::wstring out;
  for (char c : v) out += static_cast<wchar_t>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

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
  std::error_code ec;
  fs::path drm = platform::host::HostPath("/sys/class/drm");
  std::vector<std::string> cards;
  for (const auto& entry : fs::directory_iterator(drm, ec)) {
    std::string name = entry.path().filename().string();
    // "card0" is a device; "card0-HDMI-A-1" is one of its connectors.
    if (name.size() > 4 && name.rfind("card", 0) == 0 &&
        std::all_of(name.begin() + 4, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      cards.push_back(name);
    }
  }
  std::sort(cards.begin(), cards.end(), [](const std::string& a, const std::string& b) {
    return std::stoul(a.substr(4)) < std::stoul(b.substr(4));
  });
  for (const auto& card : cards) {
    const std::string dev = "/sys/class/drm/" + card + "/device/";
    auto vendor = platform::host::ReadHostLine(dev + "vendor");
    auto device = platform::host::ReadHostLine(dev + "device");
    GpuAdapter a;
    std::string driver;
    fs::path driver_link = platform::host::HostPath(dev + "driver");
    fs::path target = fs::read_symlink(driver_link, ec);
    if (!ec) driver = target.filename().string();
    a.description = platform::text::Utf8ToWide(driver.empty() ? card : driver);
    if (vendor && device) {
      std::wstring hardware_id = L"PCI\\VEN_" + HexOf(*vendor) + L"&DEV_" + HexOf(*device);
      a.vendor_code = GetGpuVendorFromHardwareId(hardware_id);
      a.device_id = ExtractDeviceId(hardware_id);
      a.vendor_id = ExtractVendorId(hardware_id);
    }
    if (!driver.empty()) {
      if (auto version = platform::host::ReadHostLine("/sys/module/" + driver + "/version")) {
        a.driver_version = platform::text::Utf8ToWide(Trim(*version));
      }
    }
    adapters.push_back(std::move(a));
  }
  return adapters;
}

std::wstring FormatDisplayAdapter(const GpuAdapter& adapter) {
  return adapter.description + L"(" + adapter.driver_date + L")";
}

std::wstring JoinDisplayAdapters(std::vector<GpuAdapter>::const_iterator first,
                                 std::vector<GpuAdapter>::const_iterator last) {
  std::wstring out;
  for (auto it = first; it != last; ++it) {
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
