/*
 * Implements the runner. Post appends to a deque under one mutex and starts a worker only when the
 * queued jobs outnumber the threads waiting and the live threads are below the cap. Each worker
 * loops in RunJobs, taking jobs from the front and running them without the lock. Shutdown and
 * Close set stopping_; a worker that then finds the queue empty marks itself ended and returns,
 * and JoinEnded joins such workers outside the lock. A thread-local pointer lets Shutdown and
 * WaitIdle, when called from one of the runner's own jobs, leave that job out so they don't wait
 * for themselves.
 */
#include "libs/jobs/task_runner.h"

#include <system_error>
#include <utility>
#include <vector>

#include "libs/jobs/wait.h"
#include "platform/crash/alt_stack.h"

namespace jobs {
namespace {

// The runner whose job the current thread runs, if any.
thread_local const TaskRunner* t_current_runner = nullptr;

}  // namespace

std::function<void()> GuardedJob(std::string name, LogSink sink, std::function<void()> job) {
  return [name = std::move(name), sink, job = std::move(job)] { RunLogged(name, "job", sink, job); };
}

TaskRunner::TaskRunner(std::string name, std::size_t max_threads, std::size_t max_queued, LogSink sink)
    : name_(std::move(name)), max_queued_(max_queued), sink_(sink), max_threads_(max_threads == 0 ? 1 : max_threads) {}

TaskRunner::~TaskRunner() {
  Shutdown(std::chrono::milliseconds::max());
  JoinEnded();
}

bool TaskRunner::Post(std::function<void()> job) {
  std::function<void()> unstarted;  // released after the lock: what it holds may post again
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) {
    Log(sink_, Severity::kWarning, name_ + ": shut down, job dropped");
    return false;
  }
  if (queue_.size() >= max_queued_) {
    Log(sink_, Severity::kError, name_ + ": " + std::to_string(queue_.size()) + " jobs are waiting, job dropped");
    return false;
  }
  queue_.push_back(std::move(job));
  std::size_t live = 0;
  for (const Worker& w : workers_) live += w.ended ? 0 : 1;
  // A thread starts only when the waiting threads can't take every queued job: with 2 waiting and
  // the queue now at 3, one more starts if the live threads are under max_threads_. Ended workers
  // still in the list don't count toward the cap.
  if (queue_.size() > waiting_ && live < max_threads_) {
    Worker& worker = workers_.emplace_back();
    try {
      worker.thread = std::thread(&TaskRunner::Run, this, &worker);
    } catch (const std::system_error& e) {
      // No thread now: the job waits for one of the threads already there (if any).
      workers_.pop_back();
      Log(sink_, Severity::kError, name_ + ": no thread started: " + e.what());
      // With no live thread, nothing would ever take the job, so it comes back off the queue and
      // Post fails. `unstarted` was declared before the lock, so the job is released after the
      // lock goes.
      if (live == 0) {
        unstarted = std::move(queue_.back());
        queue_.pop_back();
        return false;
      }
    }
  }
  work_.notify_one();
  return true;
}

void TaskRunner::Run(Worker* self) {
  t_current_runner = this;
  const platform::crash::AltStack alt_stack;
  RunJobs(self);
}

void TaskRunner::RunJobs(Worker* self) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // waiting_ counts the threads blocked here; Post compares it with the queue size to decide
    // whether to start another thread.
    ++waiting_;
    work_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    --waiting_;
    // Woken with an empty queue can only mean stopping_.
    if (queue_.empty()) {
      // Stopping, and nothing left: from here on the thread uses nothing of the runner.
      self->ended = true;
      idle_.notify_all();
      return;
    }
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    RunLogged(name_, "job", sink_, job);
    job = nullptr;  // what the job held goes before the runner counts it as ended
    lock.lock();
    --running_;
    idle_.notify_all();
  }
}

std::size_t TaskRunner::Self() const { return t_current_runner == this ? 1 : 0; }

bool TaskRunner::Shutdown(std::chrono::milliseconds deadline, std::deque<std::function<void()>>* not_started) {
  const std::size_t self = Self();
  bool done = false;
  std::size_t handed = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    work_.notify_all();
    // Done when the queue is empty, no job runs but the caller's own, and every worker but the
    // calling one has ended. For example, called from a job on one of 3 workers, 2 ended plus self
    // makes 3.
    auto finished = [&] {
      if (!queue_.empty() || running_ > self) return false;
      std::size_t ended = 0;
      for (const Worker& w : workers_) ended += w.ended ? 1 : 0;
      return ended + self >= workers_.size();
    };
    done = WaitUntilDone(idle_, lock, deadline, finished);
    if (!done && not_started && !queue_.empty()) {
      // The threads, once their job returns, find nothing left and end.
      handed = queue_.size();
      for (auto& job : queue_) not_started->push_back(GuardedJob(name_, sink_, std::move(job)));
      queue_.clear();
      // Checked again after the queue is taken out, since jobs may still be running.
      done = finished();
    }
  }
  JoinEnded();
  const std::string after = " after " + std::to_string(deadline.count()) + " ms";
  if (handed) Log(sink_, Severity::kWarning, name_ + ": " + std::to_string(handed) + " queued jobs handed back" + after);
  if (!done) Log(sink_, Severity::kWarning, name_ + ": " + std::to_string(Running()) + " jobs still run" + after);
  return done;
}

std::deque<std::function<void()>> TaskRunner::Close() {
  std::deque<std::function<void()>> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    taken.swap(queue_);
    work_.notify_all();
    idle_.notify_all();
  }
  for (auto& job : taken) job = GuardedJob(name_, sink_, std::move(job));
  return taken;
}

void TaskRunner::Reopen(std::size_t max_threads) {
  // Ended workers are joined first. A worker still running a job from before stays in workers_,
  // and Post counts it among the live threads under the new cap.
  JoinEnded();
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = false;
  max_threads_ = max_threads == 0 ? 1 : max_threads;
}

bool TaskRunner::WaitIdle(std::chrono::milliseconds deadline) const {
  const std::size_t self = Self();
  std::unique_lock<std::mutex> lock(mutex_);
  return WaitUntilDone(idle_, lock, deadline, [&] { return queue_.empty() && running_ <= self; });
}

void TaskRunner::JoinEnded() {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      // The calling thread's own worker is skipped, since a thread joining itself throws.
      if (it->ended && it->thread.get_id() != std::this_thread::get_id()) {
        ended.push_back(std::move(it->thread));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The join happens after the lock is released, so Post and the workers aren't held up while
  // ended threads finish exiting.
  for (std::thread& t : ended) t.join();
}

std::size_t TaskRunner::Running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

std::size_t TaskRunner::Threads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return workers_.size();
}

}  // namespace jobs
