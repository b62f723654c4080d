// The one way to start a thread of its own, for work that is not a job of a base::TaskRunner
// (a loop that lives as long as its owner: a log writer, a channel's reader). The thread is
// owned by its Thread object, runs its body inside a try that logs, has an alternate signal
// stack (so the crash handler reports a stack overflow there), and is joined with a deadline.
//
// A body still running at Join's deadline keeps its thread: its owner must then stay alive
// (process-wide owners are never destroyed) and may Join again later. The destructor waits
// without a deadline, so only destroy a Thread whose body is known to end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace base {

class Thread {
 public:
  // `name` appears in the log lines of a body that failed or a thread that did not start.
  explicit Thread(std::string name);
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts `body` on a new thread. False when a thread runs already (Join it first) or none
  // could be started (logged).
  bool Start(std::function<void()> body);

  // Waits until the body returned or the deadline passed; joins the thread when it ended. True
  // when no thread remains. From the thread itself it returns false at once.
  bool Join(std::chrono::milliseconds deadline);

  // Whether a thread was started and not yet joined.
  bool Started() const;
  // Whether the calling thread is this one.
  bool IsCurrent() const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;
  };

  const std::string name_;
  mutable std::mutex mutex_;  // guards thread_ and state_
  std::thread thread_;
  std::shared_ptr<State> state_;
};

}  // namespace base
