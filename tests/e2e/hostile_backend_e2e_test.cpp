// The installer program against a backend that answers with hostile bodies: the run ends with
// its error code, its memory stays flat, and nothing hangs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_harness.h"

namespace {

using nlohmann::json;

// The resident size of a running process in bytes (0 once it is gone).
std::uint64_t ResidentBytes(std::uint32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;  // "VmRSS:  1234 kB"
  }
  return 0;
}

TEST(HostileBackendE2E, AComponentListThatNeverEndsEndsTheRunWithItsErrorCode) {
  const json faults = json::array(
      {{{"route", "/v3/pral_client_update"}, {"steps", json::array({{{"kind", "endless_body"}, {"times", -1}}})}}});
  e2e::Harness h(e2e::DataFolder("good"), faults);
  std::uint64_t peak = 0;
  const auto started = std::chrono::steady_clock::now();
  const int code = h.RunInstaller([&](platform::process::Process& p) { peak = std::max(peak, ResidentBytes(p.pid())); },
                                  std::chrono::seconds(240));
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string log = h.Log();
  EXPECT_EQ(code, 1) << log;  // the component list was not obtained
  // 15 libcurl tries 2 s apart and one WinHttp try, each ended at the answer's cap.
  EXPECT_LT(took, std::chrono::seconds(120));
  RecordProperty("peak_resident_bytes", std::to_string(peak));
  RecordProperty("run_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, 256u << 20) << "peak resident size " << peak;
  const std::vector<std::string> paths = h.BackendPaths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/v3/pral_client_update"), 16) << log;
  EXPECT_NE(log.find("is longer than its cap of 1048576 bytes"), std::string::npos) << log;
  const auto error = h.WaitForEvent("qv_error", {{"error_code", "1"}});
  ASSERT_TRUE(error) << log;
  EXPECT_EQ((*error)["params"].value("detail_code_1", ""), "23");
  EXPECT_EQ((*error)["params"].value("detail_code_3", ""), "223");
}

}  // namespace
