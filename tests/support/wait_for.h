// Polls a condition that another thread or process makes true, with a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "tests/support/patience.h"

namespace test_support {

// True as soon as `done` holds; false when it still does not hold at the deadline (it is asked
// once more then). Polls every `period`. The default bound is a test's patience (10 s in a plain
// build, see patience.h); a bound given is used as it stands, so a wait on real programs and
// peers passes Patience(...) itself.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = Patience(std::chrono::seconds(10)),
                    std::chrono::milliseconds period = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(period);
  }
  return true;
}

}  // namespace test_support
