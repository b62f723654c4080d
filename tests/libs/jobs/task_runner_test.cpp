#include "libs/jobs/task_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libs/jobs/tracked_jobs.h"
#include "tests/libs/jobs/job_fixtures.h"
#include "tests/support/wait_for.h"

namespace jobs {
namespace {

using namespace std::chrono_literals;
using test_support::WaitFor;

using test::Gate;

TEST(TaskRunner, RunsJobsConcurrentlyUpToItsThreads) {
  struct Case {
    std::size_t max_threads, jobs;
    int concurrent;
  } cases[] = {{4, 3, 3}, {2, 5, 2}, {1, 3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_threads) + " threads, " + std::to_string(c.jobs) + " jobs");
    Gate gate;
    TaskRunner runner("test", c.max_threads, 16, nullptr);
    for (std::size_t i = 0; i < c.jobs; ++i) ASSERT_TRUE(runner.Post(gate.Job()));
    EXPECT_TRUE(WaitFor([&] { return gate.running.load() == c.concurrent; }, 5s));
    EXPECT_LE(runner.Threads(), c.max_threads);
    gate.Open();
    EXPECT_TRUE(runner.Shutdown(5s));
    EXPECT_EQ(gate.done.load(), static_cast<int>(c.jobs));
    EXPECT_EQ(gate.most.load(), c.concurrent);
    EXPECT_EQ(runner.Threads(), 0u);
  }
}

TEST(TaskRunner, RefusesJobsBeyondItsQueueAndAfterShutdown) {
  Gate gate;
  TaskRunner runner("test", 1, 2, nullptr);
  ASSERT_TRUE(runner.Post(gate.Job()));
  ASSERT_TRUE(WaitFor([&] { return gate.running.load() == 1; }, 5s));  // the thread is busy
  EXPECT_TRUE(runner.Post(gate.Job()));
  EXPECT_TRUE(runner.Post(gate.Job()));
  EXPECT_FALSE(runner.Post(gate.Job()));  // two wait already
  gate.Open();
  EXPECT_TRUE(runner.Shutdown(5s));
  EXPECT_EQ(gate.done.load(), 3);  // the queued ones ran before the shutdown ended
  bool ran = false;
  EXPECT_FALSE(runner.Post([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

// A job that does not end holds the shutdown only until the deadline; it keeps its thread and
// what it uses, and a later shutdown finds it ended and joins it.
TEST(TaskRunner, ShutdownWaitsUpToItsDeadlineForAStuckJob) {
  Gate gate;
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  TaskRunner runner("test", 2, 2, nullptr);
  auto job = gate.Job();
  ASSERT_TRUE(runner.Post([job, held = std::move(held)] { job(); }));
  ASSERT_TRUE(WaitFor([&] { return gate.running.load() == 1; }, 5s));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(runner.Shutdown(200ms));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(runner.Running(), 1u);
  EXPECT_FALSE(watch.expired());  // the stuck job still has what it uses
  gate.Open();
  EXPECT_TRUE(runner.Shutdown(5s));
  EXPECT_TRUE(watch.expired());  // released with the job, before the shutdown returned
  EXPECT_EQ(runner.Threads(), 0u);
}

// Jobs queued behind a stuck one: left to the runner, they run once it ends; taken at the
// deadline, they come back in order and the runner never runs them.
TEST(TaskRunner, JobsQueuedBehindAStuckOneAreLeftOrTakenAtTheDeadline) {
  for (const bool take : {false, true}) {
    SCOPED_TRACE(take ? "taken" : "left");
    Gate gate;
    std::mutex mutex;
    std::vector<std::pair<int, std::thread::id>> ran;
    TaskRunner runner("test", 1, 8, nullptr);
    ASSERT_TRUE(runner.Post(gate.Job()));
    ASSERT_TRUE(WaitFor([&] { return gate.running.load() == 1; }, 5s));
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(runner.Post([&, i] {
        std::lock_guard<std::mutex> lock(mutex);
        ran.emplace_back(i, std::this_thread::get_id());
      }));
    }
    std::deque<std::function<void()>> taken;
    EXPECT_FALSE(runner.Shutdown(100ms, take ? &taken : nullptr));
    EXPECT_EQ(taken.size(), take ? 3u : 0u);
    for (auto& job : taken) job();
    gate.Open();
    EXPECT_TRUE(runner.Shutdown(5s));
    ASSERT_EQ(ran.size(), 3u);  // each exactly once
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(ran[i].first, i + 1);
      EXPECT_EQ(ran[i].second == std::this_thread::get_id(), take);
    }
  }
}

// A job that throws ends only itself: the exception is logged under the runner's name, whether
// the runner's thread runs the job or the caller it was handed back to, and the jobs after it run.
TEST(TaskRunner, AJobThatThrowsIsLoggedAndLeavesTheRunnerWorking) {
  enum class Where { kRunner, kShutdownHandsBack, kCloseHandsBack, kTrackedWaitHandsBack };
  struct Case {
    const char* name;
    Where where;
  } cases[] = {
      {"on the runner", Where::kRunner},
      {"handed back by Shutdown", Where::kShutdownHandsBack},
      {"handed back by Close", Where::kCloseHandsBack},
      {"handed back by tracked jobs' Wait", Where::kTrackedWaitHandsBack},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogLines::Take();
    Gate gate;
    TaskRunner runner("test", 1, 4, &test::LogLines::Sink);
    TrackedJobs<> tracked;
    if (c.where != Where::kRunner) {
      // The thread is busy: the jobs below stay queued.
      ASSERT_TRUE(runner.Post(gate.Job()));
      ASSERT_TRUE(WaitFor([&] { return gate.running.load() == 1; }, 5s));
    }
    std::atomic<int> after{0};
    const std::function<void()> jobs[] = {[] { throw std::runtime_error("job blew up"); }, [] { throw 5; },
                                          [&] { ++after; }};
    for (const auto& job : jobs) {
      if (c.where == Where::kTrackedWaitHandsBack) {
        ASSERT_TRUE(tracked.Post(runner, [job](const StopCheck&) { job(); }));
      } else {
        ASSERT_TRUE(runner.Post(job));
      }
    }
    std::deque<std::function<void()>> handed;
    switch (c.where) {
      case Where::kRunner:
        break;
      case Where::kShutdownHandsBack:
        EXPECT_FALSE(runner.Shutdown(50ms, &handed));
        break;
      case Where::kCloseHandsBack:
        handed = runner.Close();
        break;
      case Where::kTrackedWaitHandsBack:
        EXPECT_TRUE(tracked.Wait(50ms, &handed)) << "none of the tracked jobs is left once taken back";
        break;
    }
    EXPECT_EQ(handed.size(), c.where == Where::kRunner ? 0u : 3u);
    for (auto& job : handed) EXPECT_NO_THROW(job());
    gate.Open();
    EXPECT_TRUE(runner.Shutdown(5s));
    EXPECT_EQ(after.load(), 1);
    EXPECT_FALSE(runner.Post([] {}));
    std::vector<std::string> failed;
    for (const std::string& line : test::LogLines::Take()) {
      if (line.find(" failed") != std::string::npos || line.find("dropped") != std::string::npos) failed.push_back(line);
    }
    EXPECT_EQ(failed, (std::vector<std::string>{"test: job failed: job blew up", "test: job failed with an unknown exception",
                                                "test: shut down, job dropped"}));
  }
}

// Shut down and opened again (a pool that stops and starts again): it takes jobs on its new
// count of threads, a thread still in a job from before counting among them.
TEST(TaskRunner, ReopenedAfterAShutdownItTakesJobsAgain) {
  Gate stuck, later;
  TaskRunner runner("test", 2, 8, nullptr);
  ASSERT_TRUE(runner.Post(stuck.Job()));
  ASSERT_TRUE(WaitFor([&] { return stuck.running.load() == 1; }, 5s));
  EXPECT_FALSE(runner.Shutdown(50ms));
  EXPECT_FALSE(runner.Post(later.Job()));
  runner.Reopen(2);
  ASSERT_TRUE(runner.Post(later.Job()));
  ASSERT_TRUE(runner.Post(later.Job()));
  ASSERT_TRUE(WaitFor([&] { return later.running.load() == 1; }, 5s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(later.running.load(), 1) << "the stuck thread is one of the two";
  EXPECT_EQ(runner.Threads(), 2u);
  stuck.Open();
  EXPECT_TRUE(WaitFor([&] { return later.running.load() == 2; }, 5s));
  later.Open();
  EXPECT_TRUE(runner.Shutdown(5s));
  EXPECT_EQ(later.done.load(), 2);
  EXPECT_EQ(runner.Threads(), 0u);
}

// Waiting until nothing is queued or running leaves the runner open; from one of its jobs it
// does not wait for that job.
TEST(TaskRunner, WaitIdleWaitsForTheJobsPostedBefore) {
  Gate gate;
  TaskRunner runner("test", 2, 8, nullptr);
  ASSERT_TRUE(runner.Post(gate.Job()));
  ASSERT_TRUE(runner.Post(gate.Job()));
  ASSERT_TRUE(WaitFor([&] { return gate.running.load() == 2; }, 5s));
  EXPECT_FALSE(runner.WaitIdle(50ms));
  gate.Open();
  EXPECT_TRUE(runner.WaitIdle(5s));
  EXPECT_EQ(gate.done.load(), 2);
  std::atomic<int> from_job{-1};
  ASSERT_TRUE(runner.Post([&] { from_job = runner.WaitIdle(5s) ? 1 : 0; }));
  EXPECT_TRUE(WaitFor([&] { return from_job.load() != -1; }, 10s));
  EXPECT_EQ(from_job.load(), 1);
  EXPECT_TRUE(runner.Shutdown(5s));
}

// Leaving from inside a job (a handler that shuts messaging down) waits for the others only.
TEST(TaskRunner, ShutdownFromOneOfItsJobsDoesNotWaitForItself) {
  Gate gate;
  TaskRunner runner("test", 2, 4, nullptr);
  ASSERT_TRUE(runner.Post(gate.Job()));
  ASSERT_TRUE(WaitFor([&] { return gate.running.load() == 1; }, 5s));
  std::atomic<int> result{-1};
  ASSERT_TRUE(runner.Post([&] {
    gate.Open();
    result = runner.Shutdown(5s) ? 1 : 0;
  }));
  EXPECT_TRUE(WaitFor([&] { return result.load() != -1; }, 10s));
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(gate.done.load(), 1);
  EXPECT_TRUE(runner.Shutdown(5s));
}

}  // namespace
}  // namespace jobs
