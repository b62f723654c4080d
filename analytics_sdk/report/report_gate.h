// Admits reporting calls until the process exits; the exit then waits, with a bound, for the
// calls admitted before it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Vintor {

class ReportGate {
 public:
  // Admits a call; false once closed (the call then does nothing, and must not Leave).
  bool Enter();
  // Ends an admitted call.
  void Leave();
  // Admits no further call and waits up to `bound` until no admitted call is under way; true
  // then, false when one still runs at the bound. Waits on a condition every call that leaves
  // (or is refused) as the last one wakes, without polling.
  bool CloseAndWait(std::chrono::milliseconds bound);

 private:
  // Takes one call's count back; the last one wakes the close's wait.
  void Release();

  std::atomic<bool> closed_{false};
  std::atomic<int> calls_{0};  // admitted calls under way, and refused ones taking their count back
  std::mutex mutex_;
  std::condition_variable idle_cv_;  // under mutex_: calls_ reached zero
};

}  // namespace Vintor
