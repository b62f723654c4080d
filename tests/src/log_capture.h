// Starts the process-wide log once for a test binary (in a private machine root) and lets
// tests wait for the lines they expect.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/machine/known_folders.h"
#include "platform/machine/machine.h"
#include "src/common/base/app_logger.h"
#include "tests/support/files.h"
#include "tests/support/scoped_machine.h"

namespace test_log {

inline std::filesystem::path& LogFile() {
  static std::filesystem::path path;
  return path;
}

// The log's per-source limits start afresh for every test (once per process).
class LogLimitsReset : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { AppLogger::GetInstance().ResetLimitsForTesting(); }
};
inline void ResetLogLimitsBetweenTests() {
  static const bool installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new LogLimitsReset);
    return true;
  }();
  (void)installed;
}

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    machine_ = std::make_unique<test_support::ScopedMachine>();
    ResetLogLimitsBetweenTests();
    AppLogger::GetInstance().Start("cobblet_install", std::ios_base::app);
    LogFile() = platform::machine::ToNativePath(AppLogger::GetInstance().LogFilePath());
  }
  void TearDown() override {
    AppLogger::GetInstance().Stop();
    machine_.reset();
  }

 private:
  std::unique_ptr<test_support::ScopedMachine> machine_;
};

// The log's bytes from `offset` on.
inline std::string ReadLog(std::size_t offset = 0) { return test_support::ReadFileFrom(LogFile(), offset); }

// Current end of the log, to look only at what a test writes after it.
inline std::size_t Mark() {
  std::error_code ec;
  const auto size = std::filesystem::file_size(LogFile(), ec);
  return ec ? 0 : static_cast<std::size_t>(size);
}

// Waits (up to 5 s) until the log after `mark` holds `needle`.
inline ::testing::AssertionResult Logged(std::size_t mark, const std::string& needle) {
  std::string tail;
  for (int i = 0; i < 500; ++i) {
    tail = ReadLog(mark);
    if (tail.find(needle) != std::string::npos) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (tail.size() > 4000) tail.resize(4000);
  return ::testing::AssertionFailure() << "log lacks \"" << needle << "\"; it holds:\n" << tail;
}

}  // namespace test_log
