// A bounded pool of worker threads for jobs that run beside their caller (README, "Threads and
// jobs"). Post queues a job; threads are started as queued jobs outnumber idle threads, up to
// max_threads; at most max_queued jobs wait for a thread. Each job runs inside a try that logs.
//
// Shutdown refuses new jobs and waits, up to its deadline, for the queued and running ones, then
// joins the threads that ended. A job still running at the deadline keeps its thread, and the
// runner must then stay alive; a later Shutdown may wait for it again. Jobs handed back (by Close,
// or by Shutdown at its deadline) come wrapped in the same try that logs, under the runner's name.
// Deadlines: see wait.h (one the clock cannot hold is none).
//
// Locking: one mutex guards the queue, the counters and the thread list; jobs run, and what they
// hold is released, without it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "libs/jobs/log_sink.h"

namespace jobs {

// `job` inside the guard the runner's threads run jobs in: an exception it throws is logged as
// "<name>: job failed: ..." to `sink` and goes no further.
std::function<void()> GuardedJob(std::string name, LogSink sink, std::function<void()> job);

class TaskRunner {
 public:
  // `name` starts the lines logged to `sink` about failed or refused jobs.
  TaskRunner(std::string name, std::size_t max_threads, std::size_t max_queued, LogSink sink);
  // Shuts down without a deadline: waits for every job. Never destroy a runner from one of its
  // own jobs, nor while a job may hang.
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Queues the job; false (the job is dropped) once shut down, when max_queued jobs wait, or when
  // no thread could be started and none is there.
  bool Post(std::function<void()> job);

  // Refuses new jobs; waits until every queued and running job ended (but the calling job, when
  // called from one) or the deadline passed. True when nothing runs any more. With `not_started`,
  // the jobs still queued at the deadline are moved there, oldest first, instead of being left to
  // the runner's threads; they are the caller's to run or drop, and run inside the runner's guard.
  bool Shutdown(std::chrono::milliseconds deadline, std::deque<std::function<void()>>* not_started = nullptr);
  // Refuses new jobs and takes the queued ones out at once, oldest first, inside the runner's
  // guard: they never run here. Shutdown then waits for the running ones.
  std::deque<std::function<void()>> Close();
  // Takes jobs again after a Close or Shutdown, on up to `max_threads` threads (one still running a job
  // from before counts among them).
  void Reopen(std::size_t max_threads);

  // Waits until no job is queued or running (but the calling one), or the deadline passed; true
  // then. Jobs may be posted meanwhile.
  bool WaitIdle(std::chrono::milliseconds deadline) const;

  // What its guard logs under, and where.
  const std::string& name() const { return name_; }
  LogSink sink() const { return sink_; }

  // Jobs running now.
  std::size_t Running() const;
  // Threads the runner holds now (started and not yet joined).
  std::size_t Threads() const;

 private:
  struct Worker {
    std::thread thread;
    bool ended = false;  // its loop returned (it takes no job any more); guarded by mutex_
  };

  void Run(Worker* self);
  // The job loop of Run, until the runner stops and nothing is left.
  void RunJobs(Worker* self);
  // Joins the workers whose loop returned; call without mutex_.
  void JoinEnded();
  // 1 when the calling thread runs one of this runner's jobs.
  std::size_t Self() const;

  const std::string name_;
  const std::size_t max_queued_;
  const LogSink sink_;

  mutable std::mutex mutex_;
  std::size_t max_threads_;  // guarded by mutex_
  std::condition_variable work_;          // a job was queued, or the runner stops
  mutable std::condition_variable idle_;  // a job ended, or a worker's loop returned
  std::deque<std::function<void()>> queue_;
  std::list<Worker> workers_;
  std::size_t waiting_ = 0;  // threads waiting for a job
  std::size_t running_ = 0;  // jobs running
  bool stopping_ = false;
};

}  // namespace jobs
