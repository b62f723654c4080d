/*
 * Sets and clears the flag under its mutex and wakes every waiter; a wait returns the flag as it
 * stands when it ends.
 */
#include "src/common/ranger/event.h"

#include <chrono>

namespace ranger {

void Event::set() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    flag_ = true;
  }
  cond_.notify_all();
}

void Event::unset() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    flag_ = false;
  }
  cond_.notify_all();
}

bool Event::isSet() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return flag_;
}

bool Event::wait(int64_t milliseconds) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // A zero or negative wait only reads the flag, never blocks.
  if (milliseconds <= 0) return flag_;
  cond_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return flag_; });
  return flag_;
}

}  // namespace ranger
