// The caller's cost of VintorClient::Report for an event with 40 parameters (p50, p99), and
// how many request frames the encoder makes per second (one frame per millisecond at least,
// so the encoder alone never spends the caller's budget).
//   sdk_bench WORK_DIR
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <ctime>
#include <vector>

#include "analytics_sdk/report/request_codec.h"
#include "analytics_sdk/report/sdk_settings.h"
#include "analytics_sdk/report/vintor_client.h"
#include "platform/machine/machine.h"

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

VintorClient::ParamMap FortyParams(int i) {
  VintorClient::ParamMap params;
  for (int k = 0; k < 40; ++k) {
    params["param_" + std::to_string(k)] = "value " + std::to_string(k * 7919 + i) + " of the event, with some text";
  }
  return params;
}

// CPU time of this thread: on a loaded machine the wall-clock tail is mostly time spent
// waiting for a processor, which this figure leaves out.
double ThreadCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  namespace fs = std::filesystem;
  fs::path work = fs::absolute(argv[1]);
  setenv("PLAYNOOK_MACHINE", (work / "machine").c_str(), 1);
  platform::machine::ResetMachineForTesting();
  Vintor::SetAnalyticsEndpoint({"127.0.0.1", 1});  // uploads fail on the workers; the caller does not wait

  VintorConfig config;
  config.app_key = "BENCHAPPKEY00001";
  config.data_dir = (work / "data").string();
  config.stop_wait_ms = 0;
  fs::create_directories(config.data_dir);
  VintorClient::InitSDK(config);
  VintorClient::set_common_params({{"common_a", "1"}, {"common_b", "2"}});

  for (int i = 0; i < 100; ++i) VintorClient::Report("bench_warm_up", FortyParams(i), Vintor::kPriorityNormal);

  const int kCalls = 5000;
  std::vector<double> report_us, report_cpu_us;
  report_us.reserve(kCalls);
  report_cpu_us.reserve(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    auto params = FortyParams(i);
    double c0 = ThreadCpuMicros();
    auto t0 = Clock::now();
    VintorClient::Report("bench_event", params, Vintor::kPriorityNormal);
    report_us.push_back(Micros(Clock::now() - t0));
    report_cpu_us.push_back(ThreadCpuMicros() - c0);
  }

  // Encoder throughput.
  auto params = VintorClient::ParamMap(FortyParams(1));
  int encoded = 0;
  auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(1)) {
    std::string body;
    if (Vintor::EncodeRequestBody("bench_event", params, body)) ++encoded;
  }
  double per_second = encoded / std::chrono::duration<double>(Clock::now() - start).count();
  VintorClient::UninitSDK();

  const double p50 = Percentile(report_us, 0.50), p99 = Percentile(report_us, 0.99);
  std::printf("bench sdk: %.1f us report-p50-40-params (goal < 1000) %s\n", p50, p50 < 1000 ? "ok" : "short");
  std::printf("bench sdk: %.1f us report-p99-40-params (goal < 1000) %s\n", p99, p99 < 1000 ? "ok" : "short");
  const double cpu99 = Percentile(report_cpu_us, 0.99);
  std::printf("bench sdk: %.1f us report-p99-cpu-40-params (goal < 1000) %s\n", cpu99, cpu99 < 1000 ? "ok" : "short");
  std::printf("bench sdk: %.0f requests/s encoded-40-params (goal > 1000) %s\n", per_second,
              per_second > 1000 ? "ok" : "short");
  return 0;
}
