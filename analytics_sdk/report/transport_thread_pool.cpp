/*
 * Runs the upload workers on one task runner: Start first stops the pool, then reopens the runner
 * with the requested thread count, and Stop closes it, drops queued tasks and waits for threads
 * within a deadline. A mutex and started flag keep Start and Stop from interleaving.
 */
#include "analytics_sdk/report/transport_thread_pool.h"

#include <deque>
#include <thread>

namespace Vintor {

// hardware_concurrency reports 0 when unknown, which lands in the 2-worker case; 8 gives 4, 3
// gives 3.
size_t TransportThreadPool::WorkerCountFor(unsigned hw) {
  if (hw > 3) return 4;
  if (hw < 3) return 2;
  return 3;
}

size_t TransportThreadPool::DefaultWorkerCount() {
  static const size_t count = WorkerCountFor(std::thread::hardware_concurrency());
  return count;
}

// Closed until started.
TransportThreadPool::TransportThreadPool() { runner_.Close(); }

void TransportThreadPool::Start(size_t count) {
  Stop();
  std::lock_guard<std::mutex> lock(start_mutex_);
  if (started_) return;
  started_ = true;
  runner_.Reopen(count);
}

bool TransportThreadPool::Stop(std::chrono::milliseconds deadline) {
  std::lock_guard<std::mutex> lock(start_mutex_);
  started_ = false;
  // What the dropped tasks hold (their requests) goes here.
  const std::deque<std::function<void()>> dropped = runner_.Close();
  return runner_.Shutdown(deadline) && runner_.Threads() == 0;
}

void TransportThreadPool::Push(Task task) { runner_.Post(std::move(task)); }

size_t TransportThreadPool::Threads() const { return runner_.Threads(); }

}  // namespace Vintor
