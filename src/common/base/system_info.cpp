/*
 * Gathers processor, kernel, memory and board facts from the platform's fact readers and reports
 * them with Windows-style numbers and names. Facts that need a processor query, a firmware read or
 * a registry read are cached in one shared record that is never freed. A mutex guards the optional
 * fields, while the disc type uses an atomic in which -1 means not yet read. Each computed value
 * is published with a check-then-store, so a thread that loses a race returns the value stored
 * first. ResetSystemFactsForTesting empties every cached field.
 */
#include "src/common/base/system_info.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/facts/cpu.h"
#include "platform/facts/firmware.h"
#include "platform/facts/memory.h"
#include "platform/facts/os.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_util.h"

namespace base {
namespace {

using platform::facts::Cpuid;
using Regs = platform::facts::CpuidRegs;

// vt, hyperv and board_manufacturer are read and written only under mu; vdi_disc_type is accessed
// without it.
struct CpuFacts {
  std::mutex mu;
  std::optional<std::int32_t> vt;    // IsCpuVtSupported
  std::optional<std::int32_t> hyperv;
  std::atomic<std::int32_t> vdi_disc_type{-1};
  std::optional<std::string> board_manufacturer;
};

CpuFacts& Facts() {
  static auto* facts = new CpuFacts;
  return *facts;
}

// Copies four characters in memory order, matching how text held in a register compares as a
// number.
std::uint32_t Chars(const char* four) {
  std::uint32_t v;
  std::memcpy(&v, four, 4);
  return v;
}


// Only trailing newlines, spaces and carriage returns are removed; leading ones stay.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

void RemoveAll(std::string* s, std::string_view what) {
  // The search restarts from the beginning after each erase, so a match formed by joining two
  // pieces is also removed.
  for (size_t pos; (pos = s->find(what)) != std::string::npos;) s->erase(pos, what.size());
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

std::string GetCpuBrandString() { return platform::facts::CpuBrand(); }

void GetCpuInfo(CpuVendor* vendor, std::string* brand) {
  const platform::facts::CpuIdentity id = platform::facts::ReadCpuIdentity();
  if (brand) *brand = id.brand;
  CpuVendor v = CpuVendor::kOther;
  // A processor with no basic leaf above 0 counts as unknown even if it names a known vendor; any
  // other vendor text gives kOther.
  if (id.max_basic_leaf < 1) v = CpuVendor::kUnknown;
  else if (id.vendor == "GenuineIntel") v = CpuVendor::kIntel;
  else if (id.vendor == "AuthenticAMD") v = CpuVendor::kAmd;
  if (vendor) *vendor = v;
}

std::string GetOsVersionString() {
  auto release = platform::facts::KernelRelease();
  auto version = release ? platform::facts::ParseKernelVersion(*release) : std::nullopt;
  if (!version) return std::string();
  // Only the third number is masked: a release "6.8.70000" gives "6.8.4464".
  return std::to_string(version->major) + "." + std::to_string(version->minor) + "." +
         std::to_string(version->patch & 0xffff);
}

// The argument is ignored and the value is fixed when the code is built, so
// GetArchitectureName(false) and GetArchitectureName(true) return the same name.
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
  // The value stays -1 for vendors other than the two checked.
  std::int32_t value = -1;
  const std::string vendor = platform::facts::ReadCpuIdentity().vendor;
  // The query runs outside the lock; each vendor reads a single bit of its own leaf.
  if (vendor == "GenuineIntel") value = (Cpuid(1)[2] >> 5) & 1;
  else if (vendor == "AuthenticAMD") value = (Cpuid(0x80000001)[2] >> 2) & 1;
  std::lock_guard<std::mutex> lock(f.mu);
  // Only the first thread to store wins, so every caller gets the same value even when several of
  // them computed it.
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
  // The further leaves are read only when this bit is set, and every listed condition must hold
  // for the result to be 1.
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

bool IsVirtualisationFirmwareEnabled() {
  // The kernel drops the "vmx"/"svm" flag when the firmware has turned the feature off.
  const platform::facts::KernelCpuFlags flags = platform::facts::ReadKernelCpuFlags();
  return flags.Has("vmx") || flags.Has("svm");
}

std::int32_t IsVtEnabled() {
  // Running as the hypervisor root counts as enabled without checking the vendor or the firmware.
  if (GetHyperVState() == 1) return 1;
  const std::int32_t supported = IsCpuVtSupported();
  if (supported == -1) return -1;
  // E.g. a supported processor whose kernel flags lack both "vmx" and "svm" gives 0.
  return supported == 1 && IsVirtualisationFirmwareEnabled() ? 1 : 0;
}

std::string GetBaseBoardVendor() {
  CpuFacts& f = Facts();
  std::string manufacturer;
  {
    std::lock_guard<std::mutex> lock(f.mu);
    // Only the manufacturer is cached, and an unreadable value is cached as empty; the product
    // name is read again on each call.
    if (!f.board_manufacturer) {
      std::string s = platform::facts::DmiValue(platform::facts::DmiField::kBoardVendor).value_or("");
      RemoveAll(&s, "\n");
      RemoveAll(&s, " ");
      // After the three removals, a value "A B\n" becomes "AB".
      RemoveAll(&s, "Manufacturer");
      f.board_manufacturer = std::move(s);
    }
    manufacturer = *f.board_manufacturer;
  }
  auto product = platform::facts::DmiValue(platform::facts::DmiField::kBoardName);
  if (!product) return manufacturer;
  // Only the product's first line is used, with trailing blanks trimmed; when the manufacturer is
  // empty, the result starts with "-".
  return manufacturer + "-" + Trimmed(product->substr(0, product->find('\n')));
}

void GetSystemInfo(SystemInfo* info) {
  // hardware_concurrency may report 0 when the count is unknown.
  info->logical_processor_count = static_cast<std::int32_t>(std::thread::hardware_concurrency());
  // What the hardware provides (the memory blocks the kernel manages), else what the kernel
  // manages, rounded up.
  if (auto installed = platform::facts::OnlineMemoryBlockBytes(); installed && *installed >= 1024) {
    // Block bytes are truncated to whole GiB, so 17179869184 bytes gives 16; values below 1024 are
    // skipped as unusable.
    info->physical_memory_gb = static_cast<std::int32_t>(*installed >> 30);
  } else if (auto total = platform::facts::ReadMemoryInfo().total_bytes) {
    // The managed total is rounded up instead, so 16.2 GiB gives 17.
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
  // Built once by a thread-safe static initialiser and never freed.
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
  // An absent value is not cached, so a value written later is still seen; a present value is
  // truncated to 32 bits and cached.
  if (!raw) return 0;
  auto value = static_cast<std::int32_t>(*raw);
  f.vdi_disc_type.store(value);
  return value;
}

void ResetSystemFactsForTesting() {
  CpuFacts& f = Facts();
  std::lock_guard<std::mutex> lock(f.mu);
  f.vt.reset();
  f.hyperv.reset();
  f.board_manufacturer.reset();
  f.vdi_disc_type.store(-1);
}

std::uint64_t TotalPhysicalMemoryBytes() { return platform::facts::ReadMemoryInfo().total_bytes.value_or(0); }

}  // namespace base
