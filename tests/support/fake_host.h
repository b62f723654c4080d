// Tests: the machine facts of a fixture for one scope. Files of the host (/proc, /sys, /etc)
// are read under a fixture folder, CPUID answers from a function; the previous source of each
// is restored when the scope ends, so fakes nest and no later test sees this one's.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "platform/facts/cpu.h"

namespace test_support {

// Four characters of a CPUID answer (a vendor or signature text) as the register holds them.
inline std::uint32_t CpuidChars(const char* four) {
  std::uint32_t v;
  std::memcpy(&v, four, 4);
  return v;
}

// A processor described by its CPUID leaves; a leaf it does not list reads as zeros.
struct FakeCpu {
  std::map<std::uint32_t, platform::facts::CpuidRegs> leaves;
  void Vendor(const char* v12, std::uint32_t max_leaf = 0xd) {
    leaves[0] = {max_leaf, CpuidChars(v12), CpuidChars(v12 + 8), CpuidChars(v12 + 4)};
  }
  platform::facts::CpuidFunction Fn() const {
    return [copy = leaves](std::uint32_t leaf, std::uint32_t) {
      auto it = copy.find(leaf);
      return it == copy.end() ? platform::facts::CpuidRegs{0, 0, 0, 0} : it->second;
    };
  }
};

class ScopedFakeHost {
 public:
  // `root` stands for "/": "proc/meminfo" under it is read for /proc/meminfo. A `cpuid` that
  // is empty leaves the processor as it was.
  explicit ScopedFakeHost(const std::filesystem::path& root, platform::facts::CpuidFunction cpuid = nullptr);
  // Only the processor is faked; files are read where they were.
  explicit ScopedFakeHost(platform::facts::CpuidFunction cpuid);
  ~ScopedFakeHost();
  ScopedFakeHost(const ScopedFakeHost&) = delete;
  ScopedFakeHost& operator=(const ScopedFakeHost&) = delete;

 private:
  std::optional<std::filesystem::path> old_root_;
  std::optional<platform::facts::CpuidFunction> old_cpuid_;
};

}  // namespace test_support
