#include "src/common/base/task_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/wait_for.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using test_support::WaitFor;

// Jobs that block until released, counting how many run at once.
struct Gate {
  std::mutex mutex;
  std::condition_variable cond;
  bool open = false;
  std::atomic<int> running{0}, most{0}, done{0};

  std::function<void()> Job() {
    return [this] {
      const int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::unique_lock<std::mutex> lock(mutex);
      cond.wait(lock, [this] { return open; });
      --running;
      ++done;
    };
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      open = true;
    }
    cond.notify_all();
  }
};

TEST(TaskRunner, RunsJobsConcurrentlyUpToItsThreads) {
  struct Case {
    std::size_t max_threads, jobs;
    int concurrent;
  } cases[] = {{4, 3, 3}, {2, 5, 2}, {1, 3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_threads) + " threads, " + std::to_string(c.jobs) + " jobs");
    Gate gate;
    TaskRunner runner("test", c.max_threads, 16);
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
  TaskRunner runner("test", 1, 2);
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
  TaskRunner runner("test", 2, 2);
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
    TaskRunner runner("test", 1, 8);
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

TEST(TaskRunner, AJobThatThrowsLeavesTheRunnerWorking) {
  TaskRunner runner("test", 1, 4);
  std::atomic<int> after{0};
  ASSERT_TRUE(runner.Post([] { throw std::runtime_error("job blew up"); }));
  ASSERT_TRUE(runner.Post([] { throw 5; }));
  ASSERT_TRUE(runner.Post([&] { ++after; }));
  EXPECT_TRUE(runner.Shutdown(5s));
  EXPECT_EQ(after.load(), 1);
}

// Leaving from inside a job (a handler that shuts messaging down) waits for the others only.
TEST(TaskRunner, ShutdownFromOneOfItsJobsDoesNotWaitForItself) {
  Gate gate;
  TaskRunner runner("test", 2, 4);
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
}  // namespace base
