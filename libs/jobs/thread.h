// The one way to start a thread of its own, for a loop that lives as long as its owner (a log
// writer, a scheduler, a channel's reader) rather than a job of a TaskRunner. The thread is owned
// by its Thread object, runs its body inside a try that logs, has an alternate signal stack, and
// is joined with a deadline (see wait.h: one the clock cannot hold, milliseconds::max() among
// them, is none).
//
// A body still running at Join's deadline keeps its thread: its owner must then stay alive and
// may Join again later. The destructor waits without a deadline, so only destroy a Thread whose
// body is known to end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "libs/jobs/log_sink.h"

namespace jobs {

class Thread {
 public:
  // `name` starts the lines logged to `sink` about a body that failed or a thread that did not
  // start or outlived its deadline.
  Thread(std::string name, LogSink sink);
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
  const LogSink sink_;
  mutable std::mutex mutex_;  // guards thread_ and state_
  std::thread thread_;
  std::shared_ptr<State> state_;
};

}  // namespace jobs
