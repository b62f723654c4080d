#include "libs/jobs/tracked_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "libs/jobs/thread.h"
#include "tests/libs/jobs/job_fixtures.h"
#include "tests/support/wait_for.h"

namespace jobs {
namespace {

using namespace std::chrono_literals;
using test::Gate;
using test_support::WaitFor;

TEST(TrackedJobs, WaitSeesTheEndWithinItsDeadline) {
  TaskRunner runner("test", 2, 8, nullptr);
  TrackedJobs<> jobs;
  EXPECT_TRUE(jobs.Wait(0ms)) << "none posted";
  Gate gate;
  ASSERT_TRUE(jobs.Post(runner, [job = gate.Job()](const StopCheck&) { job(); }));
  ASSERT_TRUE(jobs.Post(runner, [job = gate.Job()](const StopCheck&) { job(); }));
  ASSERT_TRUE(WaitFor([&] { return gate.running.load() == 2; }, 5s));
  EXPECT_EQ(jobs.Pending(), 2u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(jobs.Wait(100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  gate.Open();
  EXPECT_TRUE(jobs.Wait(5s));
  EXPECT_EQ(gate.done.load(), 2) << "both ended before the wait returned";
  EXPECT_EQ(jobs.Pending(), 0u);
  EXPECT_TRUE(runner.Shutdown(5s));
}

// The result readers get is that of the job that ended last: a job that throws leaves none (the
// runner logs it) and the jobs after it run as before.
TEST(TrackedJobs, ResultIsWhatTheLastEndedJobReturned) {
  struct Case {
    const char* name;
    std::function<int(const StopCheck&)> job;
    std::optional<int> result;
    std::vector<std::string> logged;
  } cases[] = {
      {"returns", [](const StopCheck&) { return 7; }, 7, {}},
      {"throws", [](const StopCheck&) -> int { throw std::runtime_error("no answer"); }, std::nullopt,
       {"test: job failed: no answer"}},
      {"throws something else", [](const StopCheck&) -> int { throw 3; }, std::nullopt,
       {"test: job failed with an unknown exception"}},
  };
  TaskRunner runner("test", 1, 8, &test::LogLines::Sink);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogLines::Take();
    TrackedJobs<int> jobs;
    EXPECT_EQ(jobs.Result(), std::nullopt) << "none ended yet";
    ASSERT_TRUE(jobs.Post(runner, [](const StopCheck&) { return 1; }));
    ASSERT_TRUE(jobs.Post(runner, c.job));
    ASSERT_TRUE(jobs.Wait(5s));
    EXPECT_EQ(jobs.Result(), c.result);
    ASSERT_TRUE(runner.WaitIdle(5s));  // the runner logs after the job counted as ended
    EXPECT_EQ(test::LogLines::Take(), c.logged);
    ASSERT_TRUE(jobs.Post(runner, [](const StopCheck&) { return 9; }));
    ASSERT_TRUE(jobs.Wait(5s));
    EXPECT_EQ(jobs.Result(), 9);
  }
  EXPECT_TRUE(runner.Shutdown(5s));
}

// A stop reaches the running job through its stop check; a job not started yet never runs and
// what it held goes at once; no job is taken after it. Jobs of another owner on the same runner
// go on.
TEST(TrackedJobs, StopEndsTheRunningJobAndDropsTheQueuedOnes) {
  TaskRunner runner("test", 1, 8, nullptr);
  TrackedJobs<> jobs, others;
  std::atomic<bool> saw_stop{false};
  std::atomic<bool> running{false};
  ASSERT_TRUE(jobs.Post(runner, [&](const StopCheck& stopped) {
    running = true;
    while (!stopped()) std::this_thread::sleep_for(1ms);
    saw_stop = true;
  }));
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  std::atomic<bool> queued_ran{false};
  ASSERT_TRUE(jobs.Post(runner, [&, held = std::move(held)](const StopCheck&) { queued_ran = true; }));
  std::atomic<bool> other_ran{false};
  ASSERT_TRUE(others.Post(runner, [&](const StopCheck& stopped) { other_ran = !stopped(); }));
  ASSERT_TRUE(WaitFor([&] { return running.load(); }, 5s));
  EXPECT_FALSE(jobs.stopped());
  EXPECT_TRUE(jobs.StopAndWait(5s));
  EXPECT_TRUE(jobs.stopped());
  EXPECT_TRUE(saw_stop);
  EXPECT_TRUE(watch.expired()) << "the dropped job's hold is released at the stop";
  EXPECT_FALSE(jobs.Post(runner, [&](const StopCheck&) { queued_ran = true; }));
  EXPECT_TRUE(others.Wait(5s));
  EXPECT_TRUE(other_ran);
  EXPECT_TRUE(runner.Shutdown(5s));
  EXPECT_FALSE(queued_ran);
}

// Closed, the jobs take no new one but the queued ones still run. Handed back at a deadline (by
// the owner's Wait, or by the runner's Shutdown or Close), the queued ones come back in order and
// never run on the runner; run by the caller or dropped, they count as ended either way.
TEST(TrackedJobs, ClosedOrTakenBackQueuedJobsRunOnceEach) {
  enum class Back { kNone, kWait, kRunnerShutdown, kRunnerClose };
  struct Case {
    const char* name;
    Back back;
    bool run_back;  // the caller runs what was handed back, else drops it
  } cases[] = {
      {"left to the runner", Back::kNone, false},
      {"taken back by Wait, run", Back::kWait, true},
      {"taken back by Wait, dropped", Back::kWait, false},
      {"handed back by the runner's Shutdown, run", Back::kRunnerShutdown, true},
      {"handed back by the runner's Shutdown, dropped", Back::kRunnerShutdown, false},
      {"handed back by the runner's Close, run", Back::kRunnerClose, true},
      {"handed back by the runner's Close, dropped", Back::kRunnerClose, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskRunner runner("test", 1, 8, nullptr);
    TrackedJobs<int> jobs;
    Gate gate;
    ASSERT_TRUE(jobs.Post(runner, [job = gate.Job()](const StopCheck&) {
      job();
      return 0;
    }));
    ASSERT_TRUE(WaitFor([&] { return gate.running.load() == 1; }, 5s));
    std::mutex mutex;
    std::vector<std::pair<int, std::thread::id>> ran;
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(jobs.Post(runner, [&, i, held](const StopCheck&) {
        std::lock_guard<std::mutex> lock(mutex);
        ran.emplace_back(i, std::this_thread::get_id());
        return i;
      }));
    }
    held.reset();
    jobs.Close();
    EXPECT_FALSE(jobs.Post(runner, [](const StopCheck&) { return -1; }));
    std::deque<std::function<void()>> back;
    switch (c.back) {
      case Back::kNone:
        EXPECT_FALSE(jobs.Wait(100ms));
        break;
      case Back::kWait:
        EXPECT_FALSE(jobs.Wait(100ms, &back));
        break;
      case Back::kRunnerShutdown:
        EXPECT_FALSE(runner.Shutdown(100ms, &back));
        break;
      case Back::kRunnerClose:
        back = runner.Close();
        break;
    }
    EXPECT_EQ(back.size(), c.back == Back::kNone ? 0u : 3u);
    if (c.run_back) {
      for (auto& job : back) job();
    }
    back.clear();
    const bool on_runner = c.back == Back::kNone;
    EXPECT_EQ(jobs.Pending(), on_runner ? 4u : 1u) << "the job at the gate, and the queued ones left";
    gate.Open();
    EXPECT_TRUE(jobs.Wait(5s));
    EXPECT_TRUE(runner.Shutdown(5s));
    EXPECT_TRUE(watch.expired()) << "what the queued jobs held went";
    ASSERT_EQ(ran.size(), on_runner || c.run_back ? 3u : 0u);
    for (std::size_t i = 0; i < ran.size(); ++i) {
      EXPECT_EQ(ran[i].first, static_cast<int>(i) + 1);
      EXPECT_EQ(ran[i].second == std::this_thread::get_id(), !on_runner);
    }
    EXPECT_EQ(jobs.Result(), on_runner ? 3 : 0) << "the one that ended last";
  }
}

// The owner lets go while its job still runs: the job ends on its own, with what it holds, and
// nothing it shares with the owner is gone before it.
TEST(TrackedJobs, AnOwnerGoneBeforeItsJobEndsLeavesNothingDangling) {
  TaskRunner runner("test", 1, 8, nullptr);
  Gate gate;
  auto held = std::make_shared<std::string>("kept");
  std::weak_ptr<std::string> watch = held;
  std::atomic<int> stopped_seen{-1};
  {
    TrackedJobs<std::string> owner;
    ASSERT_TRUE(owner.Post(runner, [&, job = gate.Job(), held = std::move(held)](const StopCheck& stopped) {
      job();
      stopped_seen = stopped() ? 1 : 0;
      return *held;
    }));
    ASSERT_TRUE(WaitFor([&] { return gate.running.load() == 1; }, 5s));
    owner.Stop();
  }
  EXPECT_FALSE(watch.expired()) << "the running job keeps what it holds";
  gate.Open();
  EXPECT_TRUE(runner.WaitIdle(5s));
  EXPECT_EQ(stopped_seen.load(), 1);
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(runner.Shutdown(5s));
}

// A job that waits for its own owner's jobs (a worker stopped from one of its tasks) waits for
// the others only.
TEST(TrackedJobs, WaitFromOneOfTheJobsDoesNotWaitForItself) {
  TaskRunner runner("test", 2, 8, nullptr);
  TrackedJobs<> jobs;
  Gate gate;
  ASSERT_TRUE(jobs.Post(runner, [job = gate.Job()](const StopCheck&) { job(); }));
  ASSERT_TRUE(WaitFor([&] { return gate.running.load() == 1; }, 5s));
  std::atomic<int> waited{-1};
  std::atomic<bool> on_job_thread{false};
  ASSERT_TRUE(jobs.Post(runner, [&](const StopCheck&) {
    on_job_thread = jobs.OnJobThread();
    gate.Open();
    waited = jobs.Wait(5s) ? 1 : 0;
  }));
  EXPECT_TRUE(WaitFor([&] { return waited.load() != -1; }, 10s));
  EXPECT_EQ(waited.load(), 1);
  EXPECT_TRUE(on_job_thread);
  EXPECT_FALSE(jobs.OnJobThread());
  EXPECT_TRUE(jobs.Wait(5s));
  EXPECT_TRUE(runner.Shutdown(5s));
}

// What a refused job held, kept alive in copies: counts the live ones, and the first one to go
// takes its time (a capture whose release is slow), so that a stop dropping the job is still
// releasing it while the refusal goes on.
struct SlowToRelease {
  static inline std::atomic<int> alive{0};
  static inline std::atomic<bool> releasing{false};
  bool live = true;
  SlowToRelease() { ++alive; }
  SlowToRelease(const SlowToRelease&) { ++alive; }
  SlowToRelease(SlowToRelease&& other) noexcept : live(std::exchange(other.live, false)) {}
  ~SlowToRelease() {
    if (!live) return;
    if (!releasing.exchange(true)) std::this_thread::sleep_for(100ms);
    --alive;
  }
};

// A sink slow to log a refusal: when armed, it returns only once the refused job is being
// released (or after 5 s).
struct SlowSink {
  static inline std::atomic<bool> armed{false};
  static inline std::atomic<bool> entered{false};
  static void Sink(Severity, std::string_view, const std::source_location&) {
    entered = true;
    if (armed) WaitFor([] { return SlowToRelease::releasing.load(); }, 5s, 1ms);
  }
};

// A runner that takes no more jobs (shut down, or its queue full): the job is not counted, never
// runs, and what it held goes once. A stop may drop the queued jobs while the runner is refusing
// this one: the stop then releases it, and the refusal leaves it alone.
TEST(TrackedJobs, AJobTheRunnerRefusesIsNotCounted) {
  struct Case {
    const char* name;
    std::size_t max_queued;
    bool shut_down;
    bool stop_while_refusing;
  } cases[] = {
      {"runner shut down", 8, true, false},
      {"queue full", 0, false, false},
      {"queue full, stopped while refusing", 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlowToRelease::alive = 0;
    SlowToRelease::releasing = false;
    SlowSink::armed = c.stop_while_refusing;
    SlowSink::entered = false;
    TaskRunner runner("test", 1, c.max_queued, &SlowSink::Sink);
    if (c.shut_down) {
      ASSERT_TRUE(runner.Shutdown(5s));
    }
    TrackedJobs<> jobs;
    std::atomic<bool> ran{false};
    std::atomic<int> posted{-1};
    Thread poster("poster", nullptr);
    ASSERT_TRUE(poster.Start([&, held = SlowToRelease()] {
      posted = jobs.Post(runner, [&ran, held](const StopCheck&) { ran = true; }) ? 1 : 0;
    }));
    if (c.stop_while_refusing) {
      ASSERT_TRUE(WaitFor([] { return SlowSink::entered.load(); }, 5s, 1ms));
      jobs.Stop();
    }
    ASSERT_TRUE(poster.Join(10s));
    EXPECT_EQ(posted.load(), 0);
    EXPECT_EQ(SlowToRelease::alive.load(), 0) << "what the job held went, once";
    EXPECT_TRUE(SlowSink::entered) << "the runner refused it";
    EXPECT_EQ(jobs.Pending(), 0u);
    EXPECT_TRUE(jobs.Wait(0ms));
    EXPECT_FALSE(ran);
    SlowSink::armed = false;
  }
}

}  // namespace
}  // namespace jobs
