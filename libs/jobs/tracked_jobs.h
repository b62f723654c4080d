// Jobs one owner posted to a runner and keeps track of (README, "Threads and jobs"): the owner
// can wait for their end with a deadline, ask them to stop, take back the ones not started yet,
// and read the result of the one that ended last. The state is shared by the owner's copies of a
// TrackedJobs and by the jobs, so an owner that goes before its jobs end leaves nothing dangling.
//
// A job is given the stop check of its owner and asks it between its steps. It holds what it
// uses itself (by value, or shared), never a reference into its owner.
//
// A job counts as pending from its Post until it ended, was dropped by Stop, taken back by Wait,
// or left the runner without running (refused, or handed back by the runner's Close or Shutdown:
// run by whoever got it, it runs and counts as usual; dropped, it counts as ended).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "libs/jobs/task_runner.h"

namespace jobs {

// Whether the owner asked its jobs to stop.
using StopCheck = std::function<bool()>;

namespace detail {

// The state shared by the owner and its jobs: the jobs queued and running, the stop request.
class JobTracker : public std::enable_shared_from_this<JobTracker> {
 public:
  using Run = std::function<void(const StopCheck&)>;

  bool Post(TaskRunner& runner, Run run);
  void Stop();
  bool stopped() const;
  void Close();
  bool Wait(std::chrono::milliseconds deadline, std::deque<std::function<void()>>* not_started);
  std::size_t Pending() const;
  bool OnJobThread() const;

 private:
  struct Entry {
    Run run;
    std::string runner;  // the name and log of the runner it was posted to, for a job handed back
    LogSink sink;
    bool handed_back;  // taken back by a Wait, to run on its caller; guarded by mutex_
  };
  void RunEntry(const std::shared_ptr<Entry>& entry);
  // Takes an entry that never ran off the queue, if it is still there.
  void Drop(const std::shared_ptr<Entry>& entry);
  StopCheck Check();

  mutable std::mutex mutex_;
  std::condition_variable ended_;  // a job ended, was dropped or taken back
  std::deque<std::shared_ptr<Entry>> queued_;  // posted and not started, oldest first
  std::size_t running_ = 0;
  bool stop_ = false;
  bool closed_ = false;
};

}  // namespace detail

template <class R = void>
class TrackedJobs {
 public:
  using Job = std::function<R(const StopCheck& stopped)>;

  // Queues `job` on `runner`, counted until it ended; false (nothing runs) once closed or
  // stopped, or when the runner refused it (but true when a Wait took it back meanwhile: it runs
  // on the Wait's caller).
  bool Post(TaskRunner& runner, Job job) {
    return tracker_->Post(runner, [job = std::move(job), result = result_](const StopCheck& stopped) {
      if constexpr (std::is_void_v<R>) {
        job(stopped);
      } else {
        try {
          R value = job(stopped);
          result->Set(std::move(value));
        } catch (...) {
          result->Set(std::nullopt);
          throw;  // the runner logs it
        }
      }
    });
  }

  // Asks the jobs to stop: from now on their stop check answers true, the ones not started yet
  // never run, and no job is taken any more.
  void Stop() { tracker_->Stop(); }
  bool stopped() const { return tracker_->stopped(); }
  // Takes no further job; the ones queued still run.
  void Close() { tracker_->Close(); }

  // Waits until no job is queued or running (but the calling one, when called from one of them)
  // or the deadline passed; true when none is left. With `not_started`, the jobs still queued at
  // the deadline are taken back, oldest first: they never run on the runner and are the
  // caller's to run (inside the runner's guard, with the owner's stop check) or drop.
  bool Wait(std::chrono::milliseconds deadline, std::deque<std::function<void()>>* not_started = nullptr) const {
    return tracker_->Wait(deadline, not_started);
  }
  bool StopAndWait(std::chrono::milliseconds deadline) {
    Stop();
    return Wait(deadline);
  }

  // Jobs queued or running now.
  std::size_t Pending() const { return tracker_->Pending(); }
  // Whether the calling thread runs one of these jobs.
  bool OnJobThread() const { return tracker_->OnJobThread(); }

  // What the job that ended last returned; none before one ended, nor when it threw.
  std::optional<R> Result() const
    requires(!std::is_void_v<R>)
  {
    return result_->Get();
  }

 private:
  struct Slot {
    using Value = std::optional<std::conditional_t<std::is_void_v<R>, int, R>>;
    void Set(Value v) {
      std::lock_guard<std::mutex> lock(mutex);
      value = std::move(v);
    }
    Value Get() const {
      std::lock_guard<std::mutex> lock(mutex);
      return value;
    }
    mutable std::mutex mutex;
    Value value;
  };

  std::shared_ptr<detail::JobTracker> tracker_ = std::make_shared<detail::JobTracker>();
  std::shared_ptr<Slot> result_ = std::make_shared<Slot>();
};

}  // namespace jobs
