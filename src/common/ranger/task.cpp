#include "src/common/ranger/task.h"

#include <atomic>

#include "src/common/base/task_runner.h"

namespace ranger {

namespace {

// Three jobs per download at most (the download, its progress and its speed reports).
constexpr std::size_t kMaxThreads = 48;
constexpr std::size_t kMaxQueued = 96;

std::atomic<int64_t> g_task_end_deadline_ms{10000};

base::TaskRunner& DownloadRunner() {
  static base::TaskRunner* const runner = new base::TaskRunner("downloader", kMaxThreads, kMaxQueued);
  return *runner;
}

}  // namespace

std::chrono::milliseconds TaskEndDeadline() { return std::chrono::milliseconds(g_task_end_deadline_ms.load()); }

void SetTaskEndDeadlineForTesting(std::chrono::milliseconds deadline) { g_task_end_deadline_ms = deadline.count(); }

bool Task::start(std::function<void()> job) {
  ended_->unset();
  const bool posted = DownloadRunner().Post([ended = ended_, job = std::move(job)]() mutable {
    // Set however the job leaves, so that no owner waits in vain; what the job holds goes first,
    // so an owner that saw the end may drop the last reference.
    struct SetEnded {
      Event& event;
      ~SetEnded() { event.set(); }
    } set_ended{*ended};
    std::function<void()> run = std::move(job);
    run();
  });
  if (!posted) ended_->set();
  return posted;
}

bool Task::wait(std::chrono::milliseconds deadline) const { return ended_->wait(deadline.count()); }

}  // namespace ranger
