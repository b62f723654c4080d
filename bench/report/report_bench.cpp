// Caller's cost of Reporter::Report with every parameter getter, in direct mode (after the
// first queued event was handed to the SDK), against a collector on loopback.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "analytics_sdk/report/sdk_settings.h"
#include "analytics_sdk/report/vintor_client.h"
#include "src/common/base/multi_inst.h"
#include "src/common/report/report_params.h"
#include "src/events/installer_events.h"
#include "tests/support/scoped_machine.h"
#include "tools/devbackend/collector/analytics_collector.h"

int main(int argc, char** argv) {
  const std::string keys = argc > 1 ? argv[1] : "tests/keys";
  auto read = [](const std::string& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  test_support::ScopedMachine machine;
  // The collector gets the private key and the SDK gets the matching public key from the same keys
  // folder, so the keys folder must hold both files.
  devbackend::AnalyticsCollector collector(read(keys + "/analytics_test_private.pem"));
  // If the collector cannot start, the program exits with 1 before any SDK or reporter setup.
  if (!collector.Start()) return 1;
  // The endpoint is set before InitReporter, so from its first event the reporter talks to the
  // loopback collector.
  Vintor::SetAnalyticsEndpoint({"127.0.0.1", collector.port()});
  Vintor::SetRsaPublicKeyPem(read(keys + "/analytics_test_public.pem"));
  MultiInst::GetInstance().Init(L"Playnook");
  cobblet_report::InitReporter();
  // This single stage report starts the queue, and the wait loop that follows returns only once
  // that event has been handed over, so none of the timed calls below falls in the queued phase.
  ReportStage(kStageInstallerProcess, true, 0, 0, 0);
  while (!cobblet_report::Reporter::Instance().first_event_handed()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  EventParams params;
  // The same ten-entry map, from p0=value0 to p9=value9, is reused for every call.
  for (int i = 0; i < 10; ++i) params["p" + std::to_string(i)] = "value" + std::to_string(i);
  // 5 batches; the median batch's figures: one batch's tail on a loaded machine is mostly the
  // wait for a processor.
  const int kRuns = 2000, kBatches = 5;
  std::vector<double> p50s, p99s;
  for (int b = 0; b < kBatches; ++b) {
    std::vector<double> ms;
    ms.reserve(kRuns);
    for (int i = 0; i < kRuns; ++i) {
      auto start = std::chrono::steady_clock::now();
      cobblet_report::Reporter::Instance().Report("bench_event", params);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    // With 2000 sorted samples, p50 is element 1000 and p99 is element 1980 (2000 * 99 / 100).
    p50s.push_back(ms[ms.size() / 2]);
    p99s.push_back(ms[ms.size() * 99 / 100]);
  }
  std::sort(p50s.begin(), p50s.end());
  std::sort(p99s.begin(), p99s.end());
  // The batch figures are sorted separately, so the median p50 and the median p99 can come from
  // different batches; with five batches both are at index 2.
  const double p50 = p50s[kBatches / 2], p99 = p99s[kBatches / 2];
  std::printf("# p99 of each of %d batches of %d calls, sorted:", kBatches, kRuns);
  for (double v : p99s) std::printf(" %.3f", v);
  std::printf(" ms\n");
  std::printf("bench report: p50 %.3f ms\n", p50);
  std::printf("bench report: %.3f ms p99 (goal < 1) %s\n", p99, p99 < 1.0 ? "ok" : "short");
  // Teardown goes in reverse order of setup, and the collector is stopped last.
  cobblet_report::ShutdownReporter();
  VintorClient::UninitSDK();
  collector.Stop();
  return 0;
}
