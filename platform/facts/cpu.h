// The processor: CPUID, its identity (vendor, brand) and the features the kernel reports.
// CPUID goes through one seam (SwapCpuidForTesting; tests use test_support::ScopedFakeHost),
// so tests describe a processor leaf by leaf; the kernel's flags come from /proc/cpuinfo under the host root.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::facts {

using CpuidRegs = std::array<std::uint32_t, 4>;  // EAX, EBX, ECX, EDX
using CpuidFunction = std::function<CpuidRegs(std::uint32_t leaf, std::uint32_t subleaf)>;

// The CPUID instruction for `leaf`/`subleaf` as the processor answers it; zeros where the
// machine has no CPUID.
CpuidRegs Cpuid(std::uint32_t leaf, std::uint32_t subleaf = 0);

// The same, but zeros for a basic or extended leaf above the highest one the processor
// reports (a processor answers those with another leaf's data).
CpuidRegs CpuidIfSupported(std::uint32_t leaf, std::uint32_t subleaf = 0);

struct CpuIdentity {
  std::uint32_t max_basic_leaf = 0;  // EAX of leaf 0
  std::string vendor;                // "GenuineIntel", "AuthenticAMD"; 12 characters or empty
  std::string brand;                 // see CpuBrand
};
CpuIdentity ReadCpuIdentity();

// The brand text of leaves 0x80000002-4 up to its first NUL, untrimmed; empty when the
// processor does not report those leaves.
std::string CpuBrand();

// The feature flags the running kernel reports for the first processor (the "flags" line of
// /proc/cpuinfo). Unlike CPUID they leave out what the firmware has turned off ("vmx", "svm")
// and name what CPUID cannot show ("ept", "npt").
class KernelCpuFlags {
 public:
  KernelCpuFlags() = default;
  explicit KernelCpuFlags(std::vector<std::string> flags);
  bool Has(std::string_view flag) const;
  bool empty() const { return flags_.empty(); }
  const std::vector<std::string>& names() const { return flags_; }

 private:
  std::vector<std::string> flags_;  // sorted
};

// Empty when the file cannot be read or names no flags.
KernelCpuFlags ReadKernelCpuFlags();
// The flags of the first "flags" line of cpuinfo text.
KernelCpuFlags ParseKernelCpuFlags(std::string_view cpuinfo);

// Tests: CPUID answers from `cpuid` (an empty function: the instruction). Returns the function
// it replaced, for scoped forms that restore it.
CpuidFunction SwapCpuidForTesting(CpuidFunction cpuid);

}  // namespace platform::facts
