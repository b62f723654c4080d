/*
 * Tests the deadline helpers: EndOf turns a millisecond deadline into an optional end time,
 * TimeLeft and Passed read that end time, and WaitUntilDone waits on a condition variable until a
 * predicate holds or the deadline passes. An empty end means no deadline at all, so the wait lasts
 * until the condition holds.
 */
#include "libs/jobs/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "libs/jobs/task_runner.h"

namespace jobs {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// A deadline the clock cannot hold from now is none; one of zero or less ends at once.
TEST(Deadline, EndAndTimeLeftStayWithinTheClock) {
  // A fixed now, one hour after the clock's epoch, makes the distance to time_point::max known and
  // keeps the results independent of the real time.
  const Clock::time_point now{std::chrono::hours(1)};
  // duration_cast truncates, and taking one more millisecond off keeps now + largest inside the
  // clock; the cases expect largest to give an end and largest + 1 ms to give none.
  const milliseconds largest = std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - now) - 1ms;
  struct Case {
    const char* name;
    milliseconds deadline;
    std::optional<Clock::time_point> end;
  } cases[] = {
      {"zero", 0ms, now},
      {"negative", -5ms, now},
      {"min", milliseconds::min(), now},
      {"250 ms", 250ms, now + 250ms},
      {"the largest the clock holds", largest, now + largest},
      {"one beyond", largest + 1ms, std::nullopt},
      {"max - 1 ms", milliseconds::max() - 1ms, std::nullopt},
      {"max", milliseconds::max(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Zero, negative and min deadlines all end at now.
    const std::optional<Clock::time_point> end = EndOf(c.deadline, now);
    EXPECT_EQ(end, c.end);
    // TimeLeft gives max for no end; otherwise it gives the deadline clamped at zero, so -5 ms
    // gives 0 ms and 250 ms gives 250 ms.
    EXPECT_EQ(TimeLeft(end, now), c.end ? std::max(c.deadline, 0ms) : milliseconds::max());
    EXPECT_EQ(Passed(end, now), c.end == now);
    if (end) {
      EXPECT_EQ(TimeLeft(end, *end), 0ms) << "reached";
      EXPECT_TRUE(Passed(end, *end)) << "reached";
      EXPECT_FALSE(Passed(end, *end - 1ms)) << "not yet";
    } else {
      // A missing end is never passed, even at the latest time the clock can hold.
      EXPECT_FALSE(Passed(end, Clock::time_point::max())) << "never";
    }
  }
}

// A wait with a deadline the clock cannot hold waits for its condition, however long.
TEST(Deadline, WaitUntilDoneWaitsUpToItsDeadline) {
  struct Case {
    const char* name;
    milliseconds deadline;
    bool done_later;  // the condition comes true after 200 ms
    bool result;
  } cases[] = {
      {"100 ms, never done", 100ms, false, false},
      {"zero", 0ms, false, false},
      {"min", milliseconds::min(), false, false},
      {"an hour, done later", std::chrono::hours(1), true, true},
      {"max - 1 ms, done later", milliseconds::max() - 1ms, true, true},
      {"max, done later", milliseconds::max(), true, true},
  };
  // A single runner worker sets the flag 200 ms after posting in the cases that need it.
  TaskRunner runner("test", 1, 1, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    if (c.done_later) {
      ASSERT_TRUE(runner.Post([&] {
        std::this_thread::sleep_for(200ms);
        // done is written under the same mutex the waiter holds, so the predicate never reads it
        // unlocked.
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        cv.notify_all();
      }));
    }
    const auto start = Clock::now();
    {
      std::unique_lock<std::mutex> lock(mutex);
      // The lock is held when WaitUntilDone is called, as any condition_variable wait requires.
      EXPECT_EQ(WaitUntilDone(cv, lock, c.deadline, [&] { return done; }), c.result);
    }
    const auto waited = Clock::now() - start;
    // Done-later cases must outlast 100 ms, since done comes at about 200 ms; the others must
    // outlast their deadline clamped at zero, so zero and min may return at once.
    EXPECT_GE(waited, c.done_later ? 100ms : std::max(c.deadline, 0ms));
    EXPECT_LT(waited, 5s);
    // The posted task uses mutex, cv and done from this iteration, so it must finish before they
    // go out of scope.
    ASSERT_TRUE(runner.WaitIdle(10s));
  }
}

}  // namespace
}  // namespace jobs
