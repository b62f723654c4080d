#include "libs/jobs/newest_job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/libs/jobs/job_fixtures.h"
#include "tests/support/wait_for.h"

namespace jobs {
namespace {

using namespace std::chrono_literals;
using Posted = NewestJob::Posted;
using test::Gate;
using test_support::WaitFor;

// The jobs that ran, in order, by name.
struct Ran {
  std::mutex mutex;
  std::vector<std::string> names;
  NewestJob::Job Job(std::string name) {
    return [this, name](const StopCheck&) {
      std::lock_guard<std::mutex> lock(mutex);
      names.push_back(name);
    };
  }
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> lock(mutex);
    return names;
  }
};

// A runner of one thread, held by `gate` until it opens, and newest jobs tracked on it.
struct HeldRunner {
  explicit HeldRunner(std::size_t max_queued, LogSink sink = nullptr) : runner("test", 1, max_queued, sink) {
    EXPECT_TRUE(runner.Post(gate.Job()));
    EXPECT_TRUE(WaitFor([&] { return gate.running.load() == 1; }, 5s));
  }
  Posted Post(const std::string& name) { return newest.Post(jobs, runner, ran.Job(name)); }
  Gate gate;
  TaskRunner runner;
  TrackedJobs<> jobs;
  NewestJob newest;
  Ran ran;
};

// Far more jobs than the runner queues, given while its thread is busy: none is refused, and only
// the newest runs. A job given while one runs is queued behind it and runs too.
TEST(NewestJob, ABurstRunsOnlyItsNewestJob) {
  HeldRunner held_runner(2, &test::LogLines::Sink);
  auto& [gate, runner, jobs, newest, ran] = held_runner;
  std::vector<Posted> posted;
  for (int i = 0; i < 7; ++i) posted.push_back(held_runner.Post("burst" + std::to_string(i)));
  const std::vector<Posted> want = {Posted::kQueued,   Posted::kReplaced, Posted::kReplaced, Posted::kReplaced,
                                    Posted::kReplaced, Posted::kReplaced, Posted::kReplaced};
  EXPECT_EQ(posted, want);
  gate.Open();
  ASSERT_TRUE(jobs.Wait(5s));
  EXPECT_EQ(ran.Names(), std::vector<std::string>{"burst6"});

  // One that runs now, and one given meanwhile.
  Gate held;
  EXPECT_EQ(newest.Post(jobs, runner, [job = held.Job()](const StopCheck&) { job(); }), Posted::kQueued);
  ASSERT_TRUE(WaitFor([&] { return held.running.load() == 1; }, 5s));
  EXPECT_EQ(held_runner.Post("after"), Posted::kQueued);
  held.Open();
  ASSERT_TRUE(jobs.Wait(5s));
  EXPECT_EQ(ran.Names(), (std::vector<std::string>{"burst6", "after"}));
  EXPECT_TRUE(test::LogLines::Take().empty()) << "nothing refused";
  EXPECT_TRUE(runner.Shutdown(5s));
}

// The queued job leaves without running: the job it would have run never runs, and the next one
// given is queued anew (never left in a slot that nothing takes).
TEST(NewestJob, AQueuedJobThatLeavesUnrunFreesItsSlot) {
  struct Case {
    const char* name;
    std::function<void(TaskRunner&, TrackedJobs<>&)> leave;
    Posted next;  // what the next Post answers
  } cases[] = {
      {"taken back by a wait and dropped",
       [](TaskRunner&, TrackedJobs<>& jobs) {
         std::deque<std::function<void()>> taken;
         jobs.Wait(0ms, &taken);
         EXPECT_EQ(taken.size(), 1u);
       },
       Posted::kQueued},
      {"handed back by the runner and dropped",
       [](TaskRunner& runner, TrackedJobs<>&) {
         EXPECT_EQ(runner.Close().size(), 1u);
         runner.Reopen(1);
       },
       Posted::kQueued},
      {"dropped by the owner's stop", [](TaskRunner&, TrackedJobs<>& jobs) { jobs.Stop(); }, Posted::kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldRunner held_runner(4);
    auto& [gate, runner, jobs, newest, ran] = held_runner;
    ASSERT_EQ(held_runner.Post("left"), Posted::kQueued);
    c.leave(runner, jobs);
    EXPECT_EQ(held_runner.Post("next"), c.next);
    gate.Open();
    EXPECT_TRUE(jobs.Wait(5s));
    ASSERT_TRUE(runner.WaitIdle(5s));
    EXPECT_EQ(ran.Names(), c.next == Posted::kQueued ? std::vector<std::string>{"next"} : std::vector<std::string>{});
    EXPECT_TRUE(runner.Shutdown(5s));
  }
}

// A runner that refuses (its queue full of others' jobs): nothing runs the job, and once there is
// room again the next one is queued and runs.
TEST(NewestJob, ARefusedJobLeavesTheSlotFree) {
  HeldRunner held_runner(1);
  auto& [gate, runner, jobs, newest, ran] = held_runner;
  ASSERT_TRUE(runner.Post([] {}));  // the queue is full
  EXPECT_EQ(held_runner.Post("refused"), Posted::kRefused);
  gate.Open();
  ASSERT_TRUE(runner.WaitIdle(5s));
  EXPECT_EQ(held_runner.Post("later"), Posted::kQueued);
  ASSERT_TRUE(jobs.Wait(5s));
  EXPECT_EQ(ran.Names(), std::vector<std::string>{"later"});
  EXPECT_TRUE(runner.Shutdown(5s));
}

// Jobs given from several threads at once while others run: every Post is answered, the last
// job given is the last to run, and no job runs twice.
TEST(NewestJob, JobsGivenFromSeveralThreadsEndWithTheNewest) {
  TaskRunner runner("test", 1, 2, nullptr);
  TrackedJobs<> jobs;
  NewestJob newest;
  Ran ran;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        EXPECT_NE(newest.Post(jobs, runner, ran.Job(std::to_string(t) + "." + std::to_string(i))), Posted::kRefused);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_NE(newest.Post(jobs, runner, ran.Job("last")), Posted::kRefused);
  ASSERT_TRUE(jobs.Wait(5s));
  const std::vector<std::string> names = ran.Names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "last");
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  EXPECT_TRUE(runner.Shutdown(5s));
}

}  // namespace
}  // namespace jobs
