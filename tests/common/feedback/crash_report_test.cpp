// Child processes that start the way the installer does, crash for real and report: the two
// installer_crash events arrive decoded at the analytics collector, the log holds the crash
// lines, and the process ends by its original signal.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "platform/crash/crash_catcher.h"
#include "platform/process/process.h"
#include "platform/text/text.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/patience.h"
#include "tests/support/scoped_machine.h"
#include "tools/devbackend/collector/analytics_collector.h"

namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;

struct ProbeCase {
  const char* mode;
  int signal;
  const char* code;      // decimal, as reported
  const char* code_hex;  // as logged
  const char* module;    // of the crash address
  const char* detail;    // one of the detail codes, or nullptr
};

// A parameter value as the SDK puts it on the wire: "|" and "+" are escaped.
std::string Wire(const std::string& text) {
  return std::regex_replace(std::regex_replace(text, std::regex(R"(\|)"), "%7C"), std::regex(R"(\+)"), "%2B");
}

std::string RegexEscaped(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.+|\\])"), R"(\$&)");
}

std::string FindLog(const fs::path& root) {
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename() == "cobblet_install.log") return ReadFile(e.path());
  }
  return {};
}

class CrashReport : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(CrashReport, TwoEventsReachTheCollectorAndTheProcessEndsByItsSignal) {
  const ProbeCase& c = GetParam();
  test_support::TempDir machine;
  devbackend::AnalyticsCollector collector(ReadFile(PN_TEST_KEYS_DIR "/analytics_test_private.pem"));
  ASSERT_TRUE(collector.Start());

  platform::process::StartOptions options;
  options.extra_env = {"PLAYNOOK_MACHINE=" + machine.path().string(),
                       "PLAYNOOK_ANALYTICS_ENDPOINT=" + collector.endpoint(),
                       "PLAYNOOK_ANALYTICS_RSA_PUBLIC_KEY_FILE=" PN_TEST_KEYS_DIR "/analytics_test_public.pem"};
  const auto start = std::chrono::steady_clock::now();
  auto started = test_support::StartChild(platform::text::Utf8ToWide(PN_CRASH_PROBE),
                                            {platform::text::Utf8ToWide(c.mode)}, options);
  ASSERT_TRUE(started.process);
  const uint32_t exit_code = started.process->Wait(test_support::Patience(std::chrono::seconds(60)));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(exit_code, 128u + static_cast<uint32_t>(c.signal)) << c.mode;
  // The reporting got its two seconds before the process ended.
  EXPECT_GE(took, std::chrono::milliseconds(2000));

  ASSERT_TRUE(collector.WaitForEvents(2, test_support::Patience(std::chrono::seconds(20)))) << collector.last_error();
  std::map<std::string, devbackend::CollectedEvent> by_type;
  for (const auto& e : collector.Events()) {
    ASSERT_EQ(e.event_code, "installer_crash");
    ASSERT_TRUE(by_type.emplace(e.params.at("type"), e).second) << "type " << e.params.at("type") << " twice";
  }
  collector.Stop();
  ASSERT_EQ(by_type.size(), 2u);

  // Values are seen as the SDK sends them (Wire). The SDK adds its own values to every event;
  // of the installer's, the short report has code, type and installer_version only.
  const auto& first = by_type.at("0").params;
  const auto& full = by_type.at("1").params;
  EXPECT_EQ(first.at("code"), c.code);
  EXPECT_EQ(first.count("extra_code"), 0u);
  EXPECT_EQ(first.count("detail_code_0"), 0u);
  EXPECT_EQ(first.count("brand_code"), 0u) << "no common event parameters";
  EXPECT_EQ(full.at("code"), c.code);
  EXPECT_EQ(full.at("installer_version"), first.at("installer_version"));
  EXPECT_TRUE(std::regex_match(full.at("extra_code"), std::regex(RegexEscaped(Wire(c.module)) + "%7C0x[0-9a-f]+%7C0x[0-9a-f]+")))
      << full.at("extra_code");
  size_t details = 0;
  bool detail_seen = c.detail == nullptr;
  while (full.count("detail_code_" + std::to_string(details))) {
    detail_seen = detail_seen || full.at("detail_code_" + std::to_string(details)) == Wire(c.detail);
    EXPECT_TRUE(std::regex_match(full.at("detail_code_" + std::to_string(details)), std::regex("[^|]+%7C[0-9]+")))
        << full.at("detail_code_" + std::to_string(details));
    ++details;
  }
  EXPECT_TRUE(detail_seen) << c.detail;
  EXPECT_GE(details, 1u);
  EXPECT_LE(details, platform::crash::kMaxFrames);
  // The first frame is the handler's own, in the program (under a sanitizer, after the
  // sanitizer's own frame: it intercepts the back-trace).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const size_t handler_frame = 1;
#else
  const size_t handler_frame = 0;
#endif
  const std::string handler_detail = "detail_code_" + std::to_string(handler_frame);
  EXPECT_TRUE(full.count(handler_detail) && full.at(handler_detail).starts_with(Wire("pn_crash_probe|")))
      << full.at("detail_code_0");

  const std::string log = FindLog(machine.path());
  EXPECT_NE(log.find(std::string("Crash detected! Code: ") + c.code_hex + ", Address: 0x"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("Module: ") + c.module + " Base: 0x"), std::string::npos) << log;
  EXPECT_NE(log.find("frames " + std::to_string(details)), std::string::npos) << log;
  EXPECT_NE(log.find("[" + std::to_string(handler_frame) + "] pn_crash_probe 0x"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Crashes, CrashReport,
    ::testing::Values(ProbeCase{"segv", SIGSEGV, "3221225477", "0xC0000005", "pn_crash_probe", nullptr},
                      ProbeCase{"segv-thread", SIGSEGV, "3221225477", "0xC0000005", "pn_crash_probe", nullptr},
                      ProbeCase{"stack-overflow", SIGSEGV, "3221225725", "0xC00000FD", "pn_crash_probe", nullptr},
                      // A stack overflow on a worker thread: one of a runner's, one started alone, and
                      // the archive tool's decoding worker and write-behind thread.
                      ProbeCase{"stack-overflow-runner", SIGSEGV, "3221225725", "0xC00000FD", "pn_crash_probe", nullptr},
                      ProbeCase{"stack-overflow-thread", SIGSEGV, "3221225725", "0xC00000FD", "pn_crash_probe", nullptr},
                      ProbeCase{"stack-overflow-decoder", SIGSEGV, "3221225725", "0xC00000FD", "pn_crash_probe", nullptr},
                      ProbeCase{"stack-overflow-write-behind", SIGSEGV, "3221225725", "0xC00000FD", "pn_crash_probe",
                                nullptr},
                      ProbeCase{"terminate", SIGABRT, "3765269347", "0xE06D7363", "libstdc++.so.6", nullptr},
                      // A call through a bad pointer: the crash address lies outside every module.
                      ProbeCase{"unknown-address", SIGSEGV, "3221225477", "0xC0000005", "Unknown", "Unknown|4660"}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) {
      std::string name = info.param.mode;
      for (char& ch : name) {
        if (ch == '-') ch = '_';
      }
      return name;
    });

}  // namespace
