#include "src/wrapper/window_jobs.h"

#include <future>
#include <thread>
#include <utility>

bool WindowJobs::Post(const std::shared_ptr<WindowJobs>& jobs, base::TaskRunner& runner, Job job) {
  {
    std::lock_guard<std::mutex> lock(jobs->mutex_);
    ++jobs->pending_;
  }
  // Counted off when the last copy of the job goes: after it ran (an exception is the runner's
  // to log), or when the runner refused it.
  struct Ended {
    explicit Ended(std::shared_ptr<WindowJobs> owner) : jobs(std::move(owner)) {}
    Ended(const Ended&) = delete;
    Ended& operator=(const Ended&) = delete;
    ~Ended() {
      std::lock_guard<std::mutex> lock(jobs->mutex_);
      --jobs->pending_;
      jobs->ended_.notify_all();
    }
    const std::shared_ptr<WindowJobs> jobs;
  };
  auto ended = std::make_shared<Ended>(jobs);
  const bool posted = runner.Post([ended, job = std::move(job)] {
    const std::shared_ptr<WindowJobs>& owner = ended->jobs;
    if (owner->stopped()) return;
    job([owner] { return owner->stopped(); });
  });
  return posted;
}

void WindowJobs::Stop() { stopped_ = true; }

bool WindowJobs::StopAndWait(std::chrono::milliseconds deadline) {
  Stop();
  std::unique_lock<std::mutex> lock(mutex_);
  return ended_.wait_for(lock, deadline, [&] { return pending_ == 0; });
}

base::TaskRunner& WindowImageRunner() {
  static base::TaskRunner* const runner = new base::TaskRunner("window images", 1, 2);
  return *runner;
}

base::TaskRunner& DiskRefreshRunner() {
  static base::TaskRunner* const runner = new base::TaskRunner("disk refresh", 1, 2);
  return *runner;
}

// One job at a time: a later app's fetch waits behind the one before it.
base::TaskRunner& AppDetailRunner() {
  static base::TaskRunner* const runner = new base::TaskRunner("app detail", 1, 4);
  return *runner;
}

bool WaitForWindowJobsForTesting(std::chrono::milliseconds deadline) {
  // One job at a time on each, in order: once a marker ran, every earlier job has ended. A full
  // queue refuses it: posted again until there is room.
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (base::TaskRunner* runner : {&WindowImageRunner(), &DiskRefreshRunner(), &AppDetailRunner()}) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    while (!runner->Post([done] { done->set_value(); })) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ran.wait_until(end) != std::future_status::ready) return false;
  }
  return true;
}
