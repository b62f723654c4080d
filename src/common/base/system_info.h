// Processor, operating-system and memory facts, and the process-wide hardware summary.
// Facts come from the platform's machine facts (platform/facts, whose seams let tests describe
// a machine: tests/support/fake_host.h); facts only Windows has answer "no". Nothing here throws or logs.
#pragma once

#include <cstdint>
#include <string>

namespace base {

enum class CpuVendor : std::int32_t { kUnknown = 0, kIntel = 1, kAmd = 2, kOther = 3, kQualcomm = 4 };
const char* CpuVendorName(CpuVendor vendor);  // "Unknown", "Intel", "AMD", "Other", "Qualcomm"

void GetCpuInfo(CpuVendor* vendor, std::string* brand);
std::string GetCpuBrandString();

// Major, minor and build of the running kernel joined by points (build: low 16 bits of the
// third number); empty when the release cannot be read.
std::string GetOsVersionString();

// Processor architecture numbers: 0 x86, 5 ARM, 6 IA64, 9 x64, 12 ARM64.
std::uint16_t GetNativeProcessorArchitecture(bool check_native_machine);
std::string GetArchitectureName(bool check_native_machine);

// 1 supported, 0 not, -1 unknown vendor. Computed once.
std::int32_t IsCpuVtSupported();
// 1 when this system runs as the Hyper-V root partition, else 0. Computed once.
std::int32_t GetHyperVState();
// The firmware's virtualisation switch alone (the system's processor feature 21), whatever the
// vendor and whether or not this system is a Hyper-V root.
bool IsVirtualisationFirmwareEnabled();
// 1 enabled, 0 disabled (or the firmware turned it off), -1 unknown vendor.
std::int32_t IsVtEnabled();

// Board manufacturer (blanks, line breaks and the word "Manufacturer" removed), a dash and the
// board's product name when there is one.
std::string GetBaseBoardVendor();

struct SystemInfo {
  std::int32_t logical_processor_count = 0;
  std::int32_t physical_memory_gb = 0;
  std::string architecture;
  std::string architecture_machine;
  std::string cpu_vendor_name;
  std::string cpu_brand;
  std::string os_version;
};
// Fills a summary (the installer reads the process-wide one).
void GetSystemInfo(SystemInfo* info);
// The process-wide summary, computed on first use.
const SystemInfo& GetProcessSystemInfo();

// The memory the system manages, in bytes (0 when unknown).
std::uint64_t TotalPhysicalMemoryBytes();

// The engine's image disc type: HKLM VDIImageDiscType under the product key; 0 while absent.
std::int32_t GetVdiImageDiscType();

// Tests: a fresh start for the cached CPU and board facts.
void ResetSystemFactsForTesting();

}  // namespace base
