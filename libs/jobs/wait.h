// Deadlines on the steady clock, for every wait of this library and of its users. A deadline is
// how long to wait from now; one the clock cannot hold from now (milliseconds::max() among them)
// means no deadline, and one of zero or less means not to wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace jobs {

using Clock = std::chrono::steady_clock;

// The time `deadline` after `now`; none when the clock cannot hold it.
inline std::optional<Clock::time_point> EndOf(std::chrono::milliseconds deadline, Clock::time_point now = Clock::now()) {
  if (deadline <= std::chrono::milliseconds::zero()) return now;
  if (deadline >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
    return std::nullopt;
  }
  return now + std::chrono::duration_cast<Clock::duration>(deadline);
}

// What is left from now until `end` (never below zero); milliseconds::max() when there is no end.
inline std::chrono::milliseconds TimeLeft(const std::optional<Clock::time_point>& end, Clock::time_point now = Clock::now()) {
  if (!end) return std::chrono::milliseconds::max();
  if (*end <= now) return std::chrono::milliseconds::zero();
  return std::chrono::ceil<std::chrono::milliseconds>(*end - now);
}

// Whether `end` has come; never when there is no end.
inline bool Passed(const std::optional<Clock::time_point>& end, Clock::time_point now = Clock::now()) {
  return end && *end <= now;
}

// Waits on `cv` until `done` holds (true) or the deadline passed first (false).
template <class Done>
bool WaitUntilDone(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds deadline,
                   Done done) {
  const std::optional<Clock::time_point> end = EndOf(deadline);
  if (!end) {
    cv.wait(lock, done);
    return true;
  }
  return cv.wait_until(lock, *end, done);
}

}  // namespace jobs
