// The installer's options changed for one scope: a copy is taken now and put back at the end.
#pragma once

#include "src/global_config.h"

namespace test_support {

class ScopedOptions {
 public:
  ScopedOptions() : saved_(GlobalConfig::GetInstance().options()) {}
  ~ScopedOptions() { GlobalConfig::GetInstance().MutableOptionsForTesting() = saved_; }
  ScopedOptions(const ScopedOptions&) = delete;
  ScopedOptions& operator=(const ScopedOptions&) = delete;

  InstallerOptions* operator->() const { return &GlobalConfig::GetInstance().MutableOptionsForTesting(); }
  InstallerOptions& operator*() const { return GlobalConfig::GetInstance().MutableOptionsForTesting(); }

 private:
  InstallerOptions saved_;
};

}  // namespace test_support
