#include "analytics_sdk/report/report_gate.h"

namespace Vintor {

bool ReportGate::Enter() {
  // Counted before the look at closed_: a close either sees this call or is seen by it.
  calls_.fetch_add(1);
  if (!closed_.load()) return true;
  // Refused: its count goes back as a leaving call's does, so a close waiting on it is woken.
  Release();
  return false;
}

void ReportGate::Leave() { Release(); }

void ReportGate::Release() {
  if (calls_.fetch_sub(1) != 1) return;
  // Taking the lock orders the change before the waiter's next look at it: no wake-up is lost.
  { std::lock_guard<std::mutex> lock(mutex_); }
  idle_cv_.notify_all();
}

bool ReportGate::CloseAndWait(std::chrono::milliseconds bound) {
  closed_.store(true);
  std::unique_lock<std::mutex> lock(mutex_);
  return idle_cv_.wait_for(lock, bound, [this] { return calls_.load() == 0; });
}

}  // namespace Vintor
