#include "src/common/base/system_info.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "platform/host/host_files.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_util.h"

namespace base {
namespace {

using Regs = std::array<std::uint32_t, 4>;  // EAX, EBX, ECX, EDX

struct CpuFacts {
  std::mutex mu;
  CpuidFunction cpuid;               // tests
  std::optional<std::int32_t> vt;    // IsCpuVtSupported
  std::optional<std::int32_t> hyperv;
  std::atomic<std::int32_t> vdi_disc_type{-1};
  std::optional<std::string> board_manufacturer;
};

CpuFacts& Facts() {
  static auto* facts = new CpuFacts;
  return *facts;
}

Regs Cpuid(std::uint32_t leaf, std::uint32_t subleaf = 0) {
  CpuidFunction fn;
  {
    std::lock_guard<std::mutex> lock(Facts().mu);
    fn = Facts().cpuid;
  }
  if (fn) return fn(leaf, subleaf);
  Regs r{0, 0, 0, 0};
#if defined(__x86_64__) || defined(__i386__)
  __cpuid_count(leaf, subleaf, r[0], r[1], r[2], r[3]);
#endif
  return r;
}

std::uint32_t Chars(const char* four) {
  std::uint32_t v;
  std::memcpy(&v, four, 4);
  return v;
}

bool IsVendor(const Regs& leaf0, const char* vendor12) {
  return leaf0[1] == Chars(vendor12) && leaf0[3] == Chars(vendor12 + 4) && leaf0[2] == Chars(vendor12 + 8);
}

// The firmware's virtualisation switch: the kernel drops the "vmx"/"svm" flag when the
// firmware has turned the feature off.
bool VirtualisationFirmwareEnabled() {
  auto cpuinfo = platform::host::ReadHostFile("/proc/cpuinfo", 4 << 20);
  if (!cpuinfo) return false;
  std::istringstream in(*cpuinfo);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream flags(line.substr(line.find(':') == std::string::npos ? line.size() : line.find(':') + 1));
    std::string flag;
    while (flags >> flag) {
      if (flag == "vmx" || flag == "svm") return true;
    }
    return false;
  }
  return false;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

void RemoveAll(std::string* s, std::string_view what) {
  for (size_t pos; (pos = s->find(what)) != std::string::npos;) s->erase(pos, what.size());
}

// Kilobytes of memory the hardware provides: the memory blocks the kernel manages.
std::optional<std::uint64_t> InstalledMemoryKb() {
  auto block = platform::host::ReadHostLine("/sys/devices/system/memory/block_size_bytes");
  if (!block) return std::nullopt;
  std::uint64_t block_bytes = 0;
  auto b = Trimmed(*block);
  if (std::from_chars(b.data(), b.data() + b.size(), block_bytes, 16).ec != std::errc() || block_bytes == 0) {
    return std::nullopt;
  }
  std::error_code ec;
  std::uint64_t blocks = 0;
  for (auto it = std::filesystem::directory_iterator(platform::host::HostPath("/sys/devices/system/memory"), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("memory", 0) != 0 || name.size() == 6) continue;
    auto state = platform::host::ReadHostLine("/sys/devices/system/memory/" + name + "/state");
    if (!state || Trimmed(*state) == "online") ++blocks;
  }
  if (blocks == 0) return std::nullopt;
  return blocks * block_bytes / 1024;
}

std::optional<std::uint64_t> MemTotalBytes() {
  auto meminfo = platform::host::ReadHostFile("/proc/meminfo");
  if (!meminfo) return std::nullopt;
  std::istringstream in(*meminfo);
  std::string key;
  std::uint64_t kb = 0;
  while (in >> key >> kb) {
    if (key == "MemTotal:") return kb * 1024;
    in.ignore(1 << 16, '\n');
  }
  return std::nullopt;
}

}  // namespace

const char* CpuVendorName(CpuVendor vendor) {
  switch (vendor) {
    case CpuVendor::kIntel: return "Intel";
    case CpuVendor::kAmd: return "AMD";
    case CpuVendor::kOther: return "Other";
    case CpuVendor::kQualcomm: return "Qualcomm";
    default: return "Unknown";
  }
}

std::string GetCpuBrandString() {
  char brand[49] = {};
  for (std::uint32_t i = 0; i < 3; ++i) {
    Regs r = Cpuid(0x80000002 + i);
    std::memcpy(brand + 16 * i, r.data(), 16);
  }
  return std::string(brand, strnlen(brand, 48));
}

void GetCpuInfo(CpuVendor* vendor, std::string* brand) {
  if (brand) *brand = GetCpuBrandString();
  Regs leaf0 = Cpuid(0);
  CpuVendor v = CpuVendor::kOther;
  if (leaf0[0] < 1) v = CpuVendor::kUnknown;
  else if (IsVendor(leaf0, "GenuineIntel")) v = CpuVendor::kIntel;
  else if (IsVendor(leaf0, "AuthenticAMD")) v = CpuVendor::kAmd;
  if (vendor) *vendor = v;
}

std::string GetOsVersionString() {
  auto release = platform::host::ReadHostLine("/proc/sys/kernel/osrelease");
  if (!release) return std::string();
  // "6.1.0-18-amd64" -> 6, 1, 0; a missing third number counts as 0.
  unsigned long parts[3] = {0, 0, 0};
  const char* p = release->data();
  const char* end = p + release->size();
  for (int i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(p, end, parts[i]);
    if (ec != std::errc()) {
      if (i < 2) return std::string();
      break;
    }
    p = next;
    if (p == end || *p != '.') {
      if (i == 0) return std::string();
      break;
    }
    ++p;
  }
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2] & 0xffff);
}

std::uint16_t GetNativeProcessorArchitecture(bool /*check_native_machine*/) {
  // The build's machine is the native one: an emulated foreign build does not run here.
#if defined(__x86_64__)
  return 9;
#elif defined(__aarch64__)
  return 12;
#elif defined(__i386__)
  return 0;
#elif defined(__arm__)
  return 5;
#else
  return 0xffff;
#endif
}

std::string GetArchitectureName(bool check_native_machine) {
  switch (GetNativeProcessorArchitecture(check_native_machine)) {
    case 0: return "x86";
    case 5: return "ARM";
    case 6: return "IA64";
    case 9: return "x64";
    case 12: return "ARM64";
    default: return "Unknown";
  }
}

std::int32_t IsCpuVtSupported() {
  CpuFacts& f = Facts();
  {
    std::lock_guard<std::mutex> lock(f.mu);
    if (f.vt) return *f.vt;
  }
  std::int32_t value = -1;
  Regs leaf0 = Cpuid(0);
  if (IsVendor(leaf0, "GenuineIntel")) value = (Cpuid(1)[2] >> 5) & 1;
  else if (IsVendor(leaf0, "AuthenticAMD")) value = (Cpuid(0x80000001)[2] >> 2) & 1;
  std::lock_guard<std::mutex> lock(f.mu);
  if (!f.vt) f.vt = value;
  return *f.vt;
}

std::int32_t GetHyperVState() {
  CpuFacts& f = Facts();
  {
    std::lock_guard<std::mutex> lock(f.mu);
    if (f.hyperv) return *f.hyperv;
  }
  std::int32_t value = 0;
  if ((Cpuid(1)[2] >> 31) & 1) {
    Regs hv = Cpuid(0x40000000);
    if (static_cast<std::int32_t>(hv[0]) >= 0x40000005 && hv[1] == Chars("Micr") && hv[2] == Chars("osof") &&
        hv[3] == Chars("t Hv") && Cpuid(0x40000001)[0] == Chars("Hv#1") && ((Cpuid(0x40000003)[1] >> 11) & 1)) {
      value = 1;
    }
  }
  std::lock_guard<std::mutex> lock(f.mu);
  if (!f.hyperv) f.hyperv = value;
  return *f.hyperv;
}

std::int32_t IsVtEnabled() {
  if (GetHyperVState() == 1) return 1;
  const std::int32_t supported = IsCpuVtSupported();
  if (supported == -1) return -1;
  return supported == 1 && VirtualisationFirmwareEnabled() ? 1 : 0;
}

std::string GetBaseBoardVendor() {
  CpuFacts& f = Facts();
  std::string manufacturer;
  {
    std::lock_guard<std::mutex> lock(f.mu);
    if (!f.board_manufacturer) {
      std::string s = platform::host::ReadHostFile("/sys/class/dmi/id/board_vendor").value_or("");
      RemoveAll(&s, "\n");
      RemoveAll(&s, " ");
      RemoveAll(&s, "Manufacturer");
      f.board_manufacturer = std::move(s);
    }
    manufacturer = *f.board_manufacturer;
  }
  auto product = platform::host::ReadHostLine("/sys/class/dmi/id/board_name");
  if (!product) return manufacturer;
  return manufacturer + "-" + Trimmed(*product);
}

void GetSystemInfo(SystemInfo* info) {
  info->logical_processor_count = static_cast<std::int32_t>(std::thread::hardware_concurrency());
  if (auto kb = InstalledMemoryKb(); kb && *kb != 0) {
    info->physical_memory_gb = static_cast<std::int32_t>(*kb >> 20);
  } else if (auto total = MemTotalBytes()) {
    info->physical_memory_gb = static_cast<std::int32_t>((*total + (1ull << 30) - 1) >> 30);
  } else {
    info->physical_memory_gb = 0;
  }
  info->architecture = GetArchitectureName(false);
  info->architecture_machine = GetArchitectureName(true);
  CpuVendor vendor = CpuVendor::kUnknown;
  GetCpuInfo(&vendor, &info->cpu_brand);
  info->cpu_vendor_name = CpuVendorName(vendor);
  info->os_version = GetOsVersionString();
}

const SystemInfo& GetProcessSystemInfo() {
  static const SystemInfo* info = [] {
    auto* i = new SystemInfo;
    GetSystemInfo(i);
    return i;
  }();
  return *info;
}

std::int32_t GetVdiImageDiscType() {
  CpuFacts& f = Facts();
  std::int32_t cached = f.vdi_disc_type.load();
  if (cached != -1) return cached;
  const std::wstring key = MultiInst::GetInstance().GetRegistryKey(kComponentMain);
  std::optional<std::uint64_t> raw = RegReadQwordIfExists(key, L"VDIImageDiscType", 0);
  if (!raw) return 0;
  auto value = static_cast<std::int32_t>(*raw);
  f.vdi_disc_type.store(value);
  return value;
}

void SetCpuidForTesting(CpuidFunction cpuid) {
  std::lock_guard<std::mutex> lock(Facts().mu);
  Facts().cpuid = std::move(cpuid);
}

void ResetSystemFactsForTesting() {
  CpuFacts& f = Facts();
  std::lock_guard<std::mutex> lock(f.mu);
  f.vt.reset();
  f.hyperv.reset();
  f.board_manufacturer.reset();
  f.vdi_disc_type.store(-1);
}

std::uint64_t TotalPhysicalMemoryBytes() { return MemTotalBytes().value_or(0); }

}  // namespace base
