// The installer's process-wide configuration for tests that run many installs in one process:
// options changed for one scope, and a reset of options and session after every test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "src/global_config.h"

namespace test_support {

// A copy of the options is taken now and put back at the end of the scope.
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

// After every test: the options as they were before it, a fresh session, and the product checks
// asked again.
class ConfigResetListener : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { saved_ = GlobalConfig::GetInstance().options(); }
  void OnTestEnd(const ::testing::TestInfo&) override {
    GlobalConfig::GetInstance().MutableOptionsForTesting() = saved_;
    GlobalConfig::GetInstance().session().ResetForTesting();
    GlobalConfig::GetInstance().ResetProductChecksForTesting();
  }

 private:
  InstallerOptions saved_;
};

// Calls `reset` after every test (a process-wide state of the product a test may leave behind).
class ResetListener : public ::testing::EmptyTestEventListener {
 public:
  explicit ResetListener(std::function<void()> reset) : reset_(std::move(reset)) {}
  void OnTestEnd(const ::testing::TestInfo&) override { reset_(); }

 private:
  std::function<void()> reset_;
};

inline bool ResetAfterEachTest(std::function<void()> reset) {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ResetListener(std::move(reset)));
  return true;
}

// Installs the listener once per process; usable in a static initialiser of a test file.
inline bool ResetConfigBetweenTests() {
  static const bool installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ConfigResetListener);
    return true;
  }();
  return installed;
}

}  // namespace test_support
