// A host process of the SDK for the tests: reports events before and after InitSDK, runs for
// a while, then stops the transport and reports how long the stop took through its exit code.
//   sdk_peer <data_dir> <public_key_file> <before_init> <after_init> <run_ms> <stop_wait_ms> [exit-reporting|debug-end]
//   sdk_peer <data_dir> <public_key_file> 0 0 <run_ms> <stop_wait_ms> slow-end|slow-disk
// Exit code 0: stopped within stop_wait_ms + 400 ms; 3: the stop took longer; 2: bad usage.
// With exit-reporting the host never stops the SDK: a detached thread keeps reporting while
// main returns and the process exits. With debug-end the SDK runs in debug mode: a burst of
// "peer line <n>" lines is logged just before the stop, and the process ends right after it
// without its exit-time teardown, as the installer does. With slow-end the scheduler takes
// kSlowStep on the storage's clock once the stop began (a machine whose disk and processors are
// busy), with an end wait shorter than that: the stop gives up on it at its bound, and the process
// ends as the installer does once the scheduler's loop ended too; exit code 0 when the stop
// returned before that. With slow-disk the end wait is the default and a second event comes in
// while the scheduler is in its slow step; the process ends as the installer does right after
// the stop (exit code 0; 4 when the slow step never came).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "analytics_sdk/report/sdk_settings.h"
#include "analytics_sdk/report/utils/log/logger.h"
#include "analytics_sdk/report/vintor_client.h"
#include "platform/process/end_process.h"
#include "tests/support/wait_for.h"

namespace {
constexpr std::chrono::milliseconds kSlowStep{3000};
}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) return 2;
  const std::string mode = argc == 8 ? argv[7] : "";
  const bool exit_reporting = mode == "exit-reporting";
  const bool debug_end = mode == "debug-end";
  const bool slow_end = mode == "slow-end";
  const bool slow_disk = mode == "slow-disk";
  std::ifstream key_file(argv[2]);
  std::stringstream key;
  key << key_file.rdbuf();
  Vintor::SetRsaPublicKeyPem(key.str());
  Vintor::TransportTimings timings;
  timings.pass_sleep = std::chrono::milliseconds(20);
  timings.load_interval = std::chrono::milliseconds(100);
  timings.receive_timeout = std::chrono::milliseconds(5000);
  if (slow_end) timings.end_wait = kSlowStep / 6;
  Vintor::SetTransportTimings(timings);

  const int before = std::atoi(argv[3]);
  const int after = std::atoi(argv[4]);
  for (int i = 0; i < before; ++i) VintorClient::Report("peer_before_init", {{"n", std::to_string(i)}}, Vintor::kPriorityNormal);

  VintorConfig config;
  config.app_key = "PEERTESTAPPKEY01";
  config.data_dir = argv[1];
  config.stop_wait_ms = std::atoi(argv[6]);
  config.debug = debug_end;
  VintorClient::InitSDK(config);
  for (int i = 0; i < after; ++i) VintorClient::Report("peer_event", {{"n", std::to_string(i)}}, Vintor::kPriorityNormal);

  if (slow_end || slow_disk) {
    static std::atomic<bool> stopping{false};
    static std::atomic<int> slow_steps{0};
    Vintor::SetWallClockForTesting([] {
      if (stopping.load()) {
        ++slow_steps;
        std::this_thread::sleep_for(kSlowStep);
      }
      return static_cast<int64_t>(std::time(nullptr));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[5])));
    // The event's failed upload is counted on the scheduler, through the slow clock.
    stopping = true;
    VintorClient::Report("peer_last_event", {}, Vintor::kPriorityNormal);
    if (slow_disk) {
      if (!test_support::WaitFor([] { return slow_steps.load() > 0; }, 10 * kSlowStep)) {
        platform::process::EndProcess(4);
      }
      VintorClient::Report("peer_late_event", {}, Vintor::kPriorityNormal);
      VintorClient::UninitSDK();
      platform::process::EndProcess(0);
    }
    const auto start = std::chrono::steady_clock::now();
    VintorClient::UninitSDK();
    const auto took = std::chrono::steady_clock::now() - start;
    std::this_thread::sleep_for(2 * kSlowStep);
    platform::process::EndProcess(took < kSlowStep ? 0 : 3);
  }
  if (exit_reporting) {
    std::thread([] {
      for (int n = 0;; ++n) {
        VintorClient::Report("peer_exit_event", {{"n", std::to_string(n)}}, Vintor::kPriorityNormal);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[5])));
    return 0;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[5])));
  if (debug_end) {
    const std::string filler(1000, 'x');
    for (int i = 0; i < 8000; ++i) VLOG_INFO << "peer line " << i << " " << filler;
    VintorClient::UninitSDK();
    platform::process::EndProcess(0);
  }
  auto start = std::chrono::steady_clock::now();
  VintorClient::UninitSDK();
  auto took = std::chrono::steady_clock::now() - start;
  return took <= std::chrono::milliseconds(config.stop_wait_ms + 400) ? 0 : 3;
}
