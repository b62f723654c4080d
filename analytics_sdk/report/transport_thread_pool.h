// The upload workers: clamp(hardware concurrency, 2, 4) threads over one task queue, a runner of
// libs/jobs that Stop closes and Start opens again.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>

#include "analytics_sdk/report/utils/log/logger.h"
#include "libs/jobs/task_runner.h"

namespace Vintor {

class TransportThreadPool {
 public:
  using Task = std::function<void()>;

  static size_t WorkerCountFor(unsigned hardware_concurrency);
  static size_t DefaultWorkerCount();

  TransportThreadPool();
  ~TransportThreadPool() { Stop(std::chrono::milliseconds::max()); }
  TransportThreadPool(const TransportThreadPool&) = delete;
  TransportThreadPool& operator=(const TransportThreadPool&) = delete;

  // Stops a running pool, then takes tasks on `count` threads.
  void Start(size_t count);
  // Ends the workers, waiting up to `deadline` for a task still running; queued tasks are
  // dropped unrun. True when every worker ended and was joined. A task still running keeps its
  // thread, which a later Start or Stop joins once it ended.
  bool Stop(std::chrono::milliseconds deadline = kStopWait);
  // Queues the task; dropped when the pool is not started.
  void Push(Task task);

  // Threads held now (running, or ended and not yet joined).
  size_t Threads() const;

  // Long enough for idle workers to end; an upload under way is abandoned.
  static constexpr std::chrono::milliseconds kStopWait{250};

 private:
  std::mutex start_mutex_;  // serialises Start and Stop
  bool started_ = false;    // guarded by start_mutex_
  jobs::TaskRunner runner_{"upload workers", 1, static_cast<size_t>(-1), &LogJobLine};
};

}  // namespace Vintor
