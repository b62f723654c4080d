#include "libs/jobs/tracked_jobs.h"

#include <algorithm>
#include <vector>

#include "libs/jobs/wait.h"

namespace jobs::detail {
namespace {

// The tracker whose job the current thread runs, if any.
thread_local const JobTracker* t_current_tracker = nullptr;

}  // namespace

bool JobTracker::Post(TaskRunner& runner, Run run) {
  auto entry = std::make_shared<Entry>(Entry{std::move(run), runner.name(), runner.sink(), false});
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    queued_.push_back(entry);
  }
  // The runner's handle on the entry. Run, it runs the entry; gone without running (refused, or
  // handed back by the runner's Close or Shutdown and dropped), it drops the entry, so that the
  // job counts as ended either way.
  struct Ticket {
    Ticket(std::shared_ptr<JobTracker> t, std::shared_ptr<Entry> e) : tracker(std::move(t)), entry(std::move(e)) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { tracker->Drop(entry); }
    const std::shared_ptr<JobTracker> tracker;
    const std::shared_ptr<Entry> entry;
  };
  auto ticket = std::make_shared<Ticket>(shared_from_this(), entry);
  if (runner.Post([ticket = std::move(ticket)] { ticket->tracker->RunEntry(ticket->entry); })) return true;
  // Refused, and the ticket is gone. A Wait may have taken the entry back meanwhile: then it runs
  // on the Wait's caller.
  std::lock_guard<std::mutex> lock(mutex_);
  return entry->handed_back;
}

void JobTracker::Drop(const std::shared_ptr<Entry>& entry) {
  // Only an entry still queued is this call's: a stop releases what it dropped itself, a run or
  // a Wait took the job out.
  Run dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find(queued_.begin(), queued_.end(), entry);
    if (it == queued_.end()) return;
    queued_.erase(it);
    dropped = std::move(entry->run);
    ended_.notify_all();
  }
}

StopCheck JobTracker::Check() {
  return [self = shared_from_this()] { return self->stopped(); };
}

void JobTracker::RunEntry(const std::shared_ptr<Entry>& entry) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find(queued_.begin(), queued_.end(), entry);
    if (it == queued_.end()) return;  // dropped by a stop, or taken back
    queued_.erase(it);
    ++running_;
  }
  // Counted off however the job leaves (the runner logs an exception), after what it held went.
  struct Ended {
    JobTracker& tracker;
    const JobTracker* previous = std::exchange(t_current_tracker, &tracker);
    ~Ended() {
      t_current_tracker = previous;
      std::lock_guard<std::mutex> lock(tracker.mutex_);
      --tracker.running_;
      tracker.ended_.notify_all();
    }
  } ended{*this};
  const Run run = std::move(entry->run);
  run(Check());
}

void JobTracker::Stop() {
  std::deque<std::shared_ptr<Entry>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    closed_ = true;
    dropped.swap(queued_);
    ended_.notify_all();
  }
  // What the dropped jobs held goes here, outside the lock.
  for (auto& entry : dropped) entry->run = nullptr;
}

bool JobTracker::stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_;
}

void JobTracker::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
}

bool JobTracker::Wait(std::chrono::milliseconds deadline, std::deque<std::function<void()>>* not_started) {
  const std::size_t self = OnJobThread() ? 1 : 0;
  std::unique_lock<std::mutex> lock(mutex_);
  const auto none_left = [&] { return queued_.empty() && running_ <= self; };
  bool done = WaitUntilDone(ended_, lock, deadline, none_left);
  if (!done && not_started && !queued_.empty()) {
    for (auto& entry : queued_) {
      entry->handed_back = true;
      not_started->push_back(GuardedJob(entry->runner, entry->sink, [run = std::move(entry->run), check = Check()] { run(check); }));
    }
    queued_.clear();
    done = none_left();
  }
  return done;
}

std::size_t JobTracker::Pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queued_.size() + running_;
}

bool JobTracker::OnJobThread() const { return t_current_tracker == this; }

}  // namespace jobs::detail
