/*
 * Runs CPUID through one process-wide seam: each call copies the fake function under the mutex and
 * calls it outside the lock, else executes the instruction, which leaves zeros on non-x86 builds.
 * Vendor and brand text are built from register bytes in memory order. Kernel flags come from the
 * first "flags" line of /proc/cpuinfo, kept sorted for binary search.
 */
#include "platform/facts/cpu.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "platform/facts/host_text.h"

namespace platform::facts {
namespace {

// cpuinfo holds one block per processor; the first block's flags line is within the first
// few kilobytes even on processors with every feature.
constexpr size_t kCpuinfoBound = 256 * 1024;

struct CpuidSeam {
  std::mutex mu;
  CpuidFunction fake;  // guarded by mu; empty: the instruction
};

CpuidSeam& Seam() {
  // Never deleted, so the seam stays usable during other statics' destruction.
  static auto* seam = new CpuidSeam;
  return *seam;
}

std::string RegisterText(std::initializer_list<std::uint32_t> regs) {
  std::string out;
  for (std::uint32_t r : regs) {
    char four[4];
    // Copies in host byte order; on little-endian x86 the low byte comes first, so the characters
    // come out in reading order.
    std::memcpy(four, &r, 4);
    out.append(four, 4);
  }
  return out;
}

}  // namespace

CpuidRegs Cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
  CpuidFunction fake;
  {
    std::lock_guard<std::mutex> lock(Seam().mu);
    fake = Seam().fake;
  }
  if (fake) return fake(leaf, subleaf);
  CpuidRegs r{0, 0, 0, 0};
#if defined(__x86_64__) || defined(__i386__)
  __cpuid_count(leaf, subleaf, r[0], r[1], r[2], r[3]);
#endif
  return r;
}

CpuidRegs CpuidIfSupported(std::uint32_t leaf, std::uint32_t subleaf) {
  const std::uint32_t range = leaf & 0x80000000u;  // basic or extended
  // EAX of the range's first leaf is its highest leaf: with 0x80000004 reported, leaf 0x80000008
  // gives zeros.
  if (Cpuid(range)[0] < leaf) return {0, 0, 0, 0};
  return Cpuid(leaf, subleaf);
}

CpuIdentity ReadCpuIdentity() {
  CpuIdentity id;
  const CpuidRegs leaf0 = Cpuid(0);
  id.max_basic_leaf = leaf0[0];
  // The vendor is EBX, EDX, ECX in that order; all-zero registers leave it empty.
  if (leaf0[1] != 0 || leaf0[2] != 0 || leaf0[3] != 0) id.vendor = RegisterText({leaf0[1], leaf0[3], leaf0[2]});
  id.brand = CpuBrand();
  return id;
}

std::string CpuBrand() {
  // The brand needs leaves 0x80000002 to 0x80000004: 3 leaves of 16 bytes give 48 characters.
  if (Cpuid(0x80000000u)[0] < 0x80000004u) return {};
  std::string brand;
  for (std::uint32_t i = 0; i < 3; ++i) {
    const CpuidRegs r = Cpuid(0x80000002u + i);
    brand += RegisterText({r[0], r[1], r[2], r[3]});
  }
  // Cuts at the first NUL, dropping padding.
  brand.resize(strnlen(brand.data(), brand.size()));
  return brand;
}

KernelCpuFlags::KernelCpuFlags(std::vector<std::string> flags) : flags_(std::move(flags)) {
  std::sort(flags_.begin(), flags_.end());
}

bool KernelCpuFlags::Has(std::string_view flag) const {
  return std::binary_search(flags_.begin(), flags_.end(), flag, std::less<>());
}

KernelCpuFlags ParseKernelCpuFlags(std::string_view cpuinfo) {
  while (!cpuinfo.empty()) {
    std::string_view line = internal::FirstLine(cpuinfo);
    // Drops the line and its newline; min covers a last line with no newline.
    cpuinfo.remove_prefix(std::min(cpuinfo.size(), line.size() + 1));
    if (!line.starts_with("flags")) continue;
    const size_t colon = line.find(':');
    // A "flags" line without a colon ends the search with no flags; later lines are not tried.
    if (colon == std::string_view::npos) return {};
    std::vector<std::string> flags;
    std::string_view rest = line.substr(colon + 1);
    for (std::string_view flag = internal::NextField(rest); !flag.empty(); flag = internal::NextField(rest)) {
      flags.emplace_back(flag);
    }
    return KernelCpuFlags(std::move(flags));
  }
  return {};
}

KernelCpuFlags ReadKernelCpuFlags() {
  auto cpuinfo = internal::ReadWholeLines("/proc/cpuinfo", kCpuinfoBound);
  return cpuinfo ? ParseKernelCpuFlags(*cpuinfo) : KernelCpuFlags();
}

CpuidFunction SwapCpuidForTesting(CpuidFunction cpuid) {
  std::lock_guard<std::mutex> lock(Seam().mu);
  // The replaced function is handed back for restoring; a call that already copied it keeps using
  // it.
  std::swap(Seam().fake, cpuid);
  return cpuid;
}

}  // namespace platform::facts
