// A call that a test holds up: the code under test enters it and stays there until the test
// releases it (or its own bound ends), so the test can check what waits on the call meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace test_support {

class StuckCall {
 public:
  // Called by the code under test: stays until Release() or until `hold` has passed.
  void Enter(std::chrono::milliseconds hold = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    cond_.notify_all();
    cond_.wait_for(lock, hold, [&] { return released_; });
    returned_ = true;
    cond_.notify_all();
  }

  bool WaitEntered(std::chrono::milliseconds timeout) { return WaitUntil(timeout, entered_); }
  bool WaitReturned(std::chrono::milliseconds timeout) { return WaitUntil(timeout, returned_); }

  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cond_.notify_all();
  }

 private:
  bool WaitUntil(std::chrono::milliseconds timeout, const bool& flag) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] { return flag; });
  }

  std::mutex mutex_;
  std::condition_variable cond_;
  bool entered_ = false;
  bool released_ = false;
  bool returned_ = false;
};

}  // namespace test_support
