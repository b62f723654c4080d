// The downloader's tasks: every download, its progress and speed reports and the result callback
// of a refused start run as jobs of one process-wide base::TaskRunner that is never destroyed.
// A job holds references to everything it uses, so an owner that stops waiting for it at its
// deadline leaves nothing dangling: the job ends later on its own thread. The runner logs an
// exception that escapes a job.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "src/common/ranger/event.h"

namespace ranger {

// How long an owner waits for its task once it has asked it to end (10 s).
std::chrono::milliseconds TaskEndDeadline();
// Test hook: replaces that deadline.
void SetTaskEndDeadlineForTesting(std::chrono::milliseconds deadline);

// One job on the downloader's runner, whose end can be waited for with a deadline. Start once;
// wait may be called from any thread.
class Task {
 public:
  // Queues `job`; false (nothing runs) when the runner takes no more jobs.
  bool start(std::function<void()> job);
  // Waits up to `deadline` for the job to end; true at once when none runs.
  bool wait(std::chrono::milliseconds deadline) const;

 private:
  const std::shared_ptr<Event> ended_ = std::make_shared<Event>(true);
};

}  // namespace ranger
