/*
 * Tests jobs::Thread, which runs one body on its own thread, reports what the body throws to an
 * optional log sink, and must be joined before the same object can start another body. Start
 * refuses a second body while one is owned. Join returns false when its deadline passes and keeps
 * the thread owned. A deadline the clock cannot hold means waiting until the body ends. A Join
 * made from inside the body returns false without waiting for itself.
 */
#include "libs/jobs/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/crash/alt_stack.h"
#include "libs/jobs/task_runner.h"
#include "tests/libs/jobs/job_fixtures.h"
#include "tests/support/wait_for.h"

namespace jobs {
namespace {

using namespace std::chrono_literals;
using test_support::WaitFor;

// Each case pairs a body with the log lines expected from it: a clean return logs nothing, a
// std::exception logs its message after the thread's name, and any other thrown value logs a fixed
// unknown-exception line.
TEST(Thread, BodyEndsOrFailsAndIsJoined) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::vector<std::string> logged;
  } cases[] = {
      {"returns", [] {}, {}},
      {"throws a standard exception", [] { throw std::runtime_error("job broke"); }, {"test: thread failed: job broke"}},
      {"throws something else", [] { throw 42; }, {"test: thread failed with an unknown exception"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taking the lines first drops whatever an earlier case left in the sink, so only this case's
    // output is compared below.
    test::LogLines::Take();
    std::atomic<bool> ran{false};
    Thread thread("test", &test::LogLines::Sink);
    // ran is set before the body is called, so a body that throws still shows that it ran.
    ASSERT_TRUE(thread.Start([&ran, body = c.body] {
      ran = true;
      body();
    }));
    EXPECT_TRUE(thread.Join(5s));
    EXPECT_TRUE(ran);
    // After a successful Join the object no longer counts as started, which is what lets the Start
    // below succeed.
    EXPECT_FALSE(thread.Started());
    EXPECT_EQ(test::LogLines::Take(), c.logged);
    // Joined: the same object starts a new thread.
    ASSERT_TRUE(thread.Start([] {}));
    EXPECT_TRUE(thread.Join(5s));
  }
}

// Join waits up to its deadline; one the clock cannot hold from now is none: it waits for the
// body to end.
TEST(Thread, JoinWaitsUpToItsDeadlineForABodyThatHangs) {
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;
    bool joined;  // else the body is still running at the deadline
  } cases[] = {
      {"100 ms", 100ms, false},
      {"max - 1 ms: none", std::chrono::milliseconds::max() - 1ms, true},
      {"max: none", std::chrono::milliseconds::max(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> release{false};
    Thread thread("test", nullptr);
    const auto start = std::chrono::steady_clock::now();
    // Left to itself (no deadline), the body ends after 300 ms.
    ASSERT_TRUE(thread.Start([&, on_its_own = c.joined] {
      // With on_its_own false, only release ends the loop; with it true, the loop also ends once
      // 300 ms have passed since start.
      while (!release && !(on_its_own && std::chrono::steady_clock::now() - start >= 300ms)) {
        std::this_thread::sleep_for(1ms);
      }
    }));
    EXPECT_FALSE(thread.Start([] {})) << "one thread at a time";
    EXPECT_EQ(thread.Join(c.deadline), c.joined);
    const auto waited = std::chrono::steady_clock::now() - start;
    // A joined case must have waited out the body's 300 ms, and a timed-out case its 100 ms
    // deadline; the 5 s bound fails the test if Join waits far past either.
    EXPECT_GE(waited, c.joined ? 300ms : 100ms);
    EXPECT_LT(waited, 5s);
    EXPECT_EQ(thread.Started(), !c.joined) << "a thread past the deadline stays owned";
    // Releasing the hung body lets the second Join reap the thread that stayed owned after the
    // deadline.
    release = true;
    EXPECT_TRUE(thread.Join(5s));
    EXPECT_FALSE(thread.Started());
  }
}

TEST(Thread, JoinFromTheThreadItselfDoesNotWait) {
  Thread thread("test", nullptr);
  std::atomic<int> joined{-1};
  std::atomic<bool> current{false};
  ASSERT_TRUE(thread.Start([&] {
    // The body waits until the object reports itself started, so IsCurrent and Join below run
    // against a thread the object still owns.
    WaitFor([&] { return thread.Started(); }, 5s);
    current = thread.IsCurrent();
    // If Join waited here for its own thread, joined would stay -1 and the 5 s WaitFor below would
    // fail.
    joined = thread.Join(10s) ? 1 : 0;
  }));
  ASSERT_TRUE(WaitFor([&] { return joined.load() != -1; }, 5s));
  EXPECT_EQ(joined.load(), 0);
  EXPECT_TRUE(current);
  // Called from the test's thread, IsCurrent is false.
  EXPECT_FALSE(thread.IsCurrent());
  EXPECT_TRUE(thread.Join(5s));
}

// The crash handler reports a stack overflow only on a thread with an alternate stack.
TEST(Thread, ThreadsOfTheRunnerAndTheHelperHaveAnAlternateSignalStack) {
  // -1 marks a check that never ran, so it can be told apart from a result of 0, which means there
  // was no alternate stack.
  std::atomic<int> on_thread{-1}, on_runner{-1};
  Thread thread("test", nullptr);
  ASSERT_TRUE(thread.Start([&] { on_thread = platform::crash::HasAltStack() ? 1 : 0; }));
  EXPECT_TRUE(thread.Join(5s));
  TaskRunner runner("test", 1, 1, nullptr);
  ASSERT_TRUE(runner.Post([&] { on_runner = platform::crash::HasAltStack() ? 1 : 0; }));
  // Shutdown waits for the posted task, so on_runner is final before it is checked.
  EXPECT_TRUE(runner.Shutdown(5s));
  EXPECT_EQ(on_thread.load(), 1);
  EXPECT_EQ(on_runner.load(), 1);
}

}  // namespace
}  // namespace jobs
