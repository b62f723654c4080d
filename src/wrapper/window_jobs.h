// The installer window's background jobs: the picture preload, the disk refresh and the app's
// details from the backend. Each kind runs on a process-wide runner that is never destroyed, so
// a job still running when the window has ended keeps its thread and everything it uses; the
// jobs reach the window only through the UI thread's queue and a weak reference.
//
// A window counts the jobs it posted in one WindowJobs (shared with the jobs). When the window
// ends it asks them to stop (a job checks the stop between its steps, and its transfers end at
// once) and waits for them with a deadline: a hung disk query or a stalled request never holds
// the window's end longer than that.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "src/common/base/task_runner.h"
#include "src/common/webclient/response.h"

class WindowJobs {
 public:
  // The job is given the stop check of its window.
  using Job = std::function<void(const web_client::AbortCheck& stopped)>;

  // Queues `job` on `runner`, counted among `jobs`; false when the runner refused it.
  static bool Post(const std::shared_ptr<WindowJobs>& jobs, base::TaskRunner& runner, Job job);

  // Asks every job to stop; later ones return at once.
  void Stop();
  // Stop, then waits until none of the jobs runs or is queued, or the deadline passed. True when
  // none is left.
  bool StopAndWait(std::chrono::milliseconds deadline);
  bool stopped() const { return stopped_.load(); }

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::condition_variable ended_;
  int pending_ = 0;  // queued or running; guarded by mutex_
};

// The runners of the window's jobs (one thread each).
base::TaskRunner& WindowImageRunner();
base::TaskRunner& DiskRefreshRunner();
base::TaskRunner& AppDetailRunner();

// Tests: waits until the jobs posted so far to the three runners ended; false when the deadline
// passed first.
bool WaitForWindowJobsForTesting(std::chrono::milliseconds deadline);
