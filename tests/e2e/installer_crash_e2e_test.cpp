// The installer program crashing while it runs: its crash handler, installed at start-up,
// sends the two installer_crash events to the collector, logs the crash and the process ends
// by the signal.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>

#include "tests/e2e/e2e_harness.h"
#include "tests/support/patience.h"
#include "tests/support/wait_for.h"

namespace {

using nlohmann::json;

TEST(InstallerCrashE2E, ASegmentationFaultOnTheMainThreadIsReportedTwiceAndEndsTheProcess) {
  rlimit no_core{0, 0};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
  // The component list is held back, so the installer is still running when the fault comes.
  const json faults = json::array({{{"route", "/v3/pral_client_update"},
                                    {"steps", json::array({{{"kind", "stall"}, {"stall_ms", 60000}, {"times", 1}}})}}});
  e2e::Harness h(e2e::DataFolder("good"), faults);
  platform::process::Process installer = h.StartInstaller();
  // The worker's first status message comes after start-up, so the handler is in place.
  ASSERT_TRUE(test_support::WaitFor([&] { return !h.StatusWords().empty(); },
                                    test_support::Patience(std::chrono::seconds(20))))
      << h.Log();
  // To the main thread, which waits for the worker.
  const auto pid = static_cast<pid_t>(installer.pid());
  ASSERT_EQ(::syscall(SYS_tgkill, pid, pid, SIGSEGV), 0);
  EXPECT_EQ(installer.Wait(test_support::Patience(std::chrono::seconds(60))), 128u + SIGSEGV) << h.Log();

  const auto first = h.WaitForEvent("installer_crash", {{"type", "0"}}, std::chrono::seconds(20));
  const auto full = h.WaitForEvent("installer_crash", {{"type", "1"}}, std::chrono::seconds(20));
  ASSERT_TRUE(first && full);
  EXPECT_EQ((*first)["params"].value("code", ""), "3221225477");
  EXPECT_FALSE((*first)["params"].contains("extra_code"));
  EXPECT_FALSE((*first)["params"].contains("brand_code")) << "no common event parameters";
  // The installer's version, as its other events carry it.
  const auto stage = h.WaitForEvent("installer_stage", {{"begin", "1"}});
  ASSERT_TRUE(stage);
  EXPECT_EQ((*first)["params"].value("installer_version", "?"), (*stage)["params"].value("installer_version", ""));
  // Values as the SDK sends them: "|" goes on the wire as "%7C".
  EXPECT_EQ((*full)["params"].value("code", ""), "3221225477");
  EXPECT_TRUE(std::regex_match((*full)["params"].value("extra_code", ""), std::regex(R"([^|]+%7C0x[0-9a-f]+%7C0x[0-9a-f]+)")))
      << full->dump();
  // The first frame is the handler's own, in the program (under a sanitizer, after the
  // sanitizer's own frame: it intercepts the back-trace).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const std::string handler_frame = "1";
#else
  const std::string handler_frame = "0";
#endif
  EXPECT_TRUE((*full)["params"].value("detail_code_" + handler_frame, "").starts_with("PlaynookInstaller.exe%7C"))
      << full->dump();
  EXPECT_FALSE((*full)["params"].contains("detail_code_8"));
  int crash_events = 0;
  for (const auto& e : h.Events()) crash_events += e.value("event", "") == "installer_crash";
  EXPECT_EQ(crash_events, 2);

  const std::string log = h.Log();
  EXPECT_NE(log.find("Crash detected! Code: 0xC0000005, Address: 0x"), std::string::npos) << log;
  EXPECT_NE(log.find(" Base: 0x"), std::string::npos) << log;
  EXPECT_NE(log.find("[" + handler_frame + "] PlaynookInstaller.exe 0x"), std::string::npos) << log;
}

}  // namespace
