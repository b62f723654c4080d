// Programs a test starts: they end with the test process however it ends (a killed test leaves
// nothing behind), and an X server of the test's own on a display the server chose.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/process/process.h"

namespace test_support {

// StartProcessArgv with the child bound to the calling thread's life (start peers from the
// test's own thread, not from a short-lived worker).
platform::process::StartResult StartChild(std::wstring_view program, const std::vector<std::wstring>& args,
                                          platform::process::StartOptions options = {});

// Xvfb on a display it picks itself (-displayfd), so two runs never race for one; ended by the
// destructor or with the test process. display() is empty when Xvfb is missing or did not start.
class ScopedXvfb {
 public:
  ScopedXvfb();
  ~ScopedXvfb();
  ScopedXvfb(const ScopedXvfb&) = delete;
  ScopedXvfb& operator=(const ScopedXvfb&) = delete;

  const std::string& display() const { return display_; }  // ":N"

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace test_support
