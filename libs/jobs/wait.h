// Waiting on a condition with a deadline, where milliseconds::max() means no deadline (a
// wait_for of that long would overflow the clock).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace jobs {

// True when `done` holds; false when the deadline passed first.
template <class Done>
bool WaitUntilDone(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds deadline,
                   Done done) {
  if (deadline == std::chrono::milliseconds::max()) {
    cv.wait(lock, done);
    return true;
  }
  return cv.wait_for(lock, deadline, done);
}

}  // namespace jobs
