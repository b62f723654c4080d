// Tests: the machine facts of a fixture for one scope. Files of the host (/proc, /sys, /etc)
// are read under a fixture folder, CPUID answers from a function; the previous source of each
// is restored when the scope ends, so fakes nest and no later test sees this one's.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/facts/cpu.h"

namespace test_support {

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
