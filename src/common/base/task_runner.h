// A bounded pool of worker threads for jobs that run beside their caller: the inbound message
// handlers, the start-up probes, the install task. Nothing in the installer detaches a thread:
// work goes to a runner, and whoever owns the runner shuts it down with a deadline; a loop that
// needs a thread of its own starts it through base::Thread (thread.h). Each of the runner's
// threads has an alternate signal stack, so the crash handler reports a stack overflow there.
//
// Post queues a job; threads are started as queued jobs outnumber idle threads, up to
// max_threads, so jobs run concurrently; at most max_queued jobs wait for a thread. Shutdown
// refuses new jobs and waits, up to its deadline, for the queued and running ones, then joins
// the threads that ended. A job still running at the deadline keeps its thread: the runner must
// then stay alive (process-wide runners are never destroyed, so a stuck job never loses what it
// uses); a later Shutdown may wait for it again. An owner that must not leave queued jobs behind
// a stuck one takes them at the deadline and runs them itself.
//
// Locking: one mutex guards the queue, the counters and the thread list; jobs run without it.
// Shutdown called from one of the runner's own jobs does not wait for that job.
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

namespace base {

class TaskRunner {
 public:
  // `name` appears in the log lines of failed or refused jobs.
  TaskRunner(std::string name, std::size_t max_threads, std::size_t max_queued);
  // Shuts down without a deadline: waits for every job. Never destroy a runner from one of its
  // own jobs, nor while a job may hang.
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Queues the job; false (the job is dropped) once shut down or when max_queued jobs wait. An
  // exception that escapes a job is logged and goes no further.
  bool Post(std::function<void()> job);

  // Refuses new jobs; waits until every queued and running job ended (but the calling job, when
  // called from one) or the deadline passed. True when nothing runs any more. With `not_started`,
  // the jobs still queued at the deadline are moved there, oldest first, instead of being left to
  // the runner's threads; they are the caller's to run.
  bool Shutdown(std::chrono::milliseconds deadline, std::deque<std::function<void()>>* not_started = nullptr);

  // Jobs running now.
  std::size_t Running() const;
  // Threads the runner holds now (started and not yet joined).
  std::size_t Threads() const;

 private:
  struct Worker {
    std::thread thread;
    bool ended = false;  // its loop returned; guarded by mutex_
  };

  void Run(Worker* self);
  // The job loop of Run, until the runner stops and nothing is left.
  void RunJobs();
  // Joins the workers whose loop returned; call without mutex_.
  void JoinEnded();

  const std::string name_;
  const std::size_t max_threads_;
  const std::size_t max_queued_;

  mutable std::mutex mutex_;
  std::condition_variable work_;  // a job was queued, or the runner stops
  std::condition_variable idle_;  // a job ended, or a worker's loop returned
  std::deque<std::function<void()>> queue_;
  std::list<Worker> workers_;
  std::size_t waiting_ = 0;  // threads waiting for a job
  std::size_t running_ = 0;  // jobs running
  bool stopping_ = false;
};

// The process-wide runner of the short background probes of start-up and first use (the
// environment-status report, the OpenGL check, the security-software detection). Never
// destroyed; the installer's shutdown waits for the probes with a deadline.
TaskRunner& ProbeRunner();

}  // namespace base
