#include "platform/facts/fake_host.h"

#include "platform/host/host_files.h"

namespace platform::facts {

ScopedFakeHost::ScopedFakeHost(const std::filesystem::path& root, CpuidFunction cpuid)
    : old_root_(SwapHostRootForTesting(root)) {
  if (cpuid) old_cpuid_ = SwapCpuidForTesting(std::move(cpuid));
}

ScopedFakeHost::ScopedFakeHost(CpuidFunction cpuid) : old_cpuid_(SwapCpuidForTesting(std::move(cpuid))) {}

ScopedFakeHost::~ScopedFakeHost() {
  if (old_cpuid_) SwapCpuidForTesting(std::move(*old_cpuid_));
  if (old_root_) SwapHostRootForTesting(*old_root_);
}

std::filesystem::path SwapHostRootForTesting(const std::filesystem::path& root) {
  return host::SetHostRootForTesting(root);
}

}  // namespace platform::facts
