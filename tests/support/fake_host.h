// Tests: the machine facts of a fixture for one scope. Files of the host (/proc, /sys, /etc)
// are read under a fixture folder, CPUID answers from a function; the previous source of each
// is restored when the scope ends, so fakes nest and no later test sees this one's.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/facts/cpu.h"

namespace platform::facts {

class ScopedFakeHost {
 public:
  // `root` stands for "/": "proc/meminfo" under it is read for /proc/meminfo. A `cpuid` that
  // is empty leaves the processor as it was.
  explicit ScopedFakeHost(const std::filesystem::path& root, CpuidFunction cpuid = nullptr);
  // Only the processor is faked; files are read where they were.
  explicit ScopedFakeHost(CpuidFunction cpuid);
  ~ScopedFakeHost();
  ScopedFakeHost(const ScopedFakeHost&) = delete;
  ScopedFakeHost& operator=(const ScopedFakeHost&) = delete;

 private:
  std::optional<std::filesystem::path> old_root_;
  std::optional<CpuidFunction> old_cpuid_;
};

// The seam under the scoped form: each swap returns what it replaced. An empty path is the real
// host, an empty function the instruction.
std::filesystem::path SwapHostRootForTesting(const std::filesystem::path& root);
CpuidFunction SwapCpuidForTesting(CpuidFunction cpuid);

}  // namespace platform::facts
