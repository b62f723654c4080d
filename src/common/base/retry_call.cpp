/*
 * Provides the pauses of the retry loops, a test hook that replaces the real sleep, and the two
 * RetryCall loops built on them. The sleeper is copied out of a slot that is never destroyed under
 * its lock, then called outside it.
 */
#include "src/common/base/retry_call.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "libs/jobs/wait.h"

namespace base {
namespace {

struct SleeperSlot {
  std::mutex mu;
  std::function<void(std::chrono::milliseconds)> sleeper;
};

SleeperSlot& Slot() {
  static auto* slot = new SleeperSlot;
  return *slot;
}

}  // namespace

void SleepFor(std::chrono::milliseconds duration) {
  std::function<void(std::chrono::milliseconds)> sleeper;
  {
    std::lock_guard<std::mutex> lock(Slot().mu);
    sleeper = Slot().sleeper;
  }
  if (sleeper) {
    sleeper(duration);
    return;
  }
  const auto end = jobs::EndOf(duration);
  // Sleeps again for whatever TimeLeft still reports, so the pause ends only at the end point
  // computed from the steady clock.
  for (auto left = jobs::TimeLeft(end); left > std::chrono::milliseconds::zero(); left = jobs::TimeLeft(end)) {
    std::this_thread::sleep_for(left);
  }
}

bool SleepUnlessStopped(std::chrono::milliseconds duration, const std::function<bool()>& stop) {
  if (!stop) {
    SleepFor(duration);
    return true;
  }
  std::function<void(std::chrono::milliseconds)> sleeper;
  {
    std::lock_guard<std::mutex> lock(Slot().mu);
    sleeper = Slot().sleeper;
  }
  if (sleeper) {
    // With the test sleeper, stop is asked only before and after the whole pause, never during it.
    if (stop()) return false;
    sleeper(duration);
    return !stop();
  }
  const auto end = jobs::EndOf(duration);
  while (!stop()) {
    const auto left = jobs::TimeLeft(end);
    if (left == std::chrono::milliseconds::zero()) return true;
    // Slices of at most 50 ms limit how late a stop is noticed: a 120 ms pause sleeps 50, 50 and
    // then 20 ms.
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(50)));
  }
  return false;
}

void SetSleeperForTesting(std::function<void(std::chrono::milliseconds)> sleeper) {
  std::lock_guard<std::mutex> lock(Slot().mu);
  Slot().sleeper = std::move(sleeper);
}

}  // namespace base

bool RetryCall(std::function<bool()> operation, std::int32_t tries, std::int32_t interval_ms,
               const std::function<bool()>& stop) {
  bool result = false;
  for (std::int32_t i = 0; i < tries; ++i) {
    // stop is asked before each try, so a stop that already holds gives false without a single
    // call.
    if (stop && stop()) break;
    if (operation()) {
      result = true;
      break;
    }
    // A pause that ends early means stop held, so no further try is made.
    if (interval_ms > 0 && !base::SleepUnlessStopped(std::chrono::milliseconds(interval_ms), stop)) break;
  }
  // Clearing the function releases whatever it captured before the call returns.
  operation = nullptr;
  return result;
}

bool RetryCall(std::function<bool()> operation, std::int32_t tries, std::int32_t interval_ms) {
  bool result = false;
  for (std::int32_t i = 0; i < tries; ++i) {
    if (operation()) {
      result = true;
      break;
    }
    // Also sleeps after the last failed try, so 3 failing tries at 100 ms pause 300 ms in all.
    if (interval_ms > 0) base::SleepFor(std::chrono::milliseconds(interval_ms));
  }
  operation = nullptr;
  return result;
}
