// A manual-reset event: a flag guarded by a mutex, with a condition variable to wait on.
#pragma once

#include <condition_variable>
#include <mutex>

namespace ranger {

class Event {
 public:
  explicit Event(bool initially_set = false) : flag_(initially_set) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void unset();
  bool isSet() const;
  // Waits up to `milliseconds` for the flag; returns the flag.
  bool wait(int64_t milliseconds) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cond_;
  bool flag_;
};

}  // namespace ranger
