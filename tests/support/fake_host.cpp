/*
 * Each constructor swaps in a fake host root, a CPUID function, or both, and keeps what the swap
 * calls returned. The destructor puts back only what was replaced, the CPUID first and then the
 * root.
 */
#include "tests/support/fake_host.h"

#include "platform/host/host_files.h"

namespace test_support {

using platform::facts::SwapCpuidForTesting;

ScopedFakeHost::ScopedFakeHost(const std::filesystem::path& root, platform::facts::CpuidFunction cpuid)
    : old_root_(platform::host::SetHostRootForTesting(root)) {
  // With an empty cpuid, old_cpuid_ stays unset, so the destructor leaves the CPUID alone.
  if (cpuid) old_cpuid_ = SwapCpuidForTesting(std::move(cpuid));
}

ScopedFakeHost::ScopedFakeHost(platform::facts::CpuidFunction cpuid)
    : old_cpuid_(SwapCpuidForTesting(std::move(cpuid))) {}

ScopedFakeHost::~ScopedFakeHost() {
  if (old_cpuid_) SwapCpuidForTesting(std::move(*old_cpuid_));
  if (old_root_) platform::host::SetHostRootForTesting(*old_root_);
}

}  // namespace test_support
