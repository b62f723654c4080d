// The application log against spdlog's asynchronous logger, in the same run: 8 threads log
// at once, both loggers flush every line to their file. Figures: lines per second (from the
// first call until the logger has written and closed everything) and the p99 time a caller
// spends in one log call.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "platform/machine/machine.h"
#include "src/common/base/app_logger.h"
#include "tests/support/scoped_machine.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;

struct Figures {
  double lines_per_second = 0;
  double p99_ns = 0;
};

// Runs `log_line(thread, i)` from kThreads threads, `lines` calls each, then `finish()`.
Figures Run(int lines, const std::function<void(int, int)>& log_line, const std::function<void()>& finish) {
  // One latency vector per thread, so threads never share storage while timing; each sample is in
  // steady_clock ticks, capped at 0xffffffff to fit 32 bits.
  std::vector<std::vector<std::uint32_t>> latencies(kThreads);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    latencies[t].reserve(static_cast<std::size_t>(lines));
    // Each thread checks in and then spins until go, so all threads start logging together.
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (int i = 0; i < lines; ++i) {
        const auto before = Clock::now();
        log_line(t, i);
        latencies[t].push_back(static_cast<std::uint32_t>(
            std::min<long long>((Clock::now() - before).count(), 0xffffffffLL)));
      }
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  // The start time is taken only after every thread has checked in, so thread creation stays
  // outside the measurement.
  const auto start = Clock::now();
  go.store(true, std::memory_order_release);
  for (auto& th : threads) th.join();
  // finish() runs inside the timed span, so lines per second includes draining, writing and
  // closing the logger, not only the callers' time.
  finish();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<std::uint32_t> all;
  for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  // k is the 99th-percentile index; for example, 8 threads x 50000 lines gives 400000 samples and
  // k = 396000. nth_element places that value without a full sort.
  const std::size_t k = all.size() * 99 / 100;
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
  return Figures{static_cast<double>(all.size()) / seconds, static_cast<double>(all[k])};
}

void BenchLogLine(AppLogger& log, int t, int i) {
  // Same format and arguments as BenchSpdLine (slice i, thread t, offset i*65536, "ok"), so both
  // loggers do equal formatting work.
  log.Log("download slice {} of thread {} at offset {} done: {}", SourceLocation::Current(),
          AppLogger::CurrentThreadId(), i, t, static_cast<std::uint64_t>(i) * 65536, "ok");
}

Figures RunAppLogger(const std::filesystem::path& dir, int lines) {
  AppLogger log;
  // A path that cannot be converted falls back to an empty folder string.
  log.SetFolder(platform::machine::ToWindowsPath(dir).value_or(L""));
  log.Start("cobblet_install", std::ios_base::app);
  return Run(lines, [&](int t, int i) { BenchLogLine(log, t, i); }, [&] { log.Stop(); });
}

void BenchSpdLine(spdlog::logger& logger, int t, int i) {
  logger.log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, spdlog::level::info,
             "download slice {} of thread {} at offset {} done: {}", i, t,
             static_cast<std::uint64_t>(i) * 65536, "ok");
}

Figures RunSpdlog(const std::filesystem::path& dir, int lines) {
  // One worker thread with an 8192-entry queue; flush_on(trace) flushes after every line, so
  // spdlog writes each line to disk as the application log does.
  spdlog::init_thread_pool(8192, 1);
  auto logger = spdlog::create_async<spdlog::sinks::basic_file_sink_mt>(
      "bench", (dir / "spdlog.log").string());
  logger->set_pattern("[%m-%d %H:%M:%S.%e] [%t.%P][%!]: %v");
  logger->flush_on(spdlog::level::trace);
  Figures f = Run(lines, [&](int t, int i) { BenchSpdLine(*logger, t, i); }, [&] {
    // The logger is released before shutdown, so draining and joining the worker happen inside the
    // timed finish.
    logger.reset();
    spdlog::shutdown();  // drains the queue and joins the worker
  });
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 50000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  test_support::ScopedMachine machine;
  const std::filesystem::path dir = platform::machine::ToNativePath(L"C:\\bench");
  std::filesystem::create_directories(dir);

  // Alternate the two loggers and keep the median round of each.
  std::vector<Figures> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    // Both logs are opened for appending, so old files are removed each round to keep file growth
    // from carrying across rounds.
    std::filesystem::remove(dir / "cobblet_install.log");
    std::filesystem::remove(dir / "spdlog.log");
    ours.push_back(RunAppLogger(dir, lines));
    theirs.push_back(RunSpdlog(dir, lines));
  }
  // Sorts a copy by the one field and takes the middle entry, so each figure's median is chosen
  // independently of the others.
  auto median = [](std::vector<Figures> v, double Figures::*field) {
    std::sort(v.begin(), v.end(), [&](const Figures& a, const Figures& b) { return a.*field < b.*field; });
    return v[v.size() / 2].*field;
  };
  const double our_rate = median(ours, &Figures::lines_per_second);
  const double their_rate = median(theirs, &Figures::lines_per_second);
  const double our_p99 = median(ours, &Figures::p99_ns);
  const double their_p99 = median(theirs, &Figures::p99_ns);
  std::printf("# AppLogger %.0f lines/s p99 %.0f ns; spdlog async %.0f lines/s p99 %.0f ns (%d threads x %d lines)\n",
              our_rate, our_p99, their_rate, their_p99, kThreads, lines);
  // A rate ratio above 1 and a p99 ratio below 1 both mean the application log did better.
  const double rate_ratio = our_rate / their_rate;
  const double p99_ratio = our_p99 / their_p99;
  std::printf("bench log: %.2f x spdlog lines/s (goal >= 1.00) %s\n", rate_ratio, rate_ratio >= 1.0 ? "ok" : "short");
  std::printf("bench log: %.3f x spdlog p99 caller latency (goal <= 1.00) %s\n", p99_ratio,
              p99_ratio <= 1.0 ? "ok" : "short");
  return 0;
}
