#include "src/common/ranger/task.h"

#include <atomic>

namespace ranger {

namespace {

// Three jobs per download at most (the download, its progress and its speed reports).
constexpr std::size_t kMaxThreads = 48;
constexpr std::size_t kMaxQueued = 96;

std::atomic<int64_t> g_task_end_deadline_ms{10000};

}  // namespace

base::TaskRunner& DownloadRunner() {
  static base::TaskRunner* const runner = new base::TaskRunner("downloader", kMaxThreads, kMaxQueued);
  return *runner;
}

std::chrono::milliseconds TaskEndDeadline() { return std::chrono::milliseconds(g_task_end_deadline_ms.load()); }

void SetTaskEndDeadlineForTesting(std::chrono::milliseconds deadline) { g_task_end_deadline_ms = deadline.count(); }

}  // namespace ranger
