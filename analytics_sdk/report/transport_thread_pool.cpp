#include "analytics_sdk/report/transport_thread_pool.h"

namespace Vintor {

size_t TransportThreadPool::WorkerCountFor(unsigned hw) {
  if (hw > 3) return 4;
  if (hw < 3) return 2;
  return 3;
}

size_t TransportThreadPool::DefaultWorkerCount() {
  static const size_t count = WorkerCountFor(std::thread::hardware_concurrency());
  return count;
}

void TransportThreadPool::Start(size_t count) {
  Stop();
  std::lock_guard<std::mutex> lock(start_mutex_);
  if (started_) return;
  {
    std::lock_guard<std::mutex> task_lock(task_mutex_);
    started_ = true;
    stop_ = false;
    tasks_.clear();
  }
  for (size_t i = 0; i < count; ++i) threads_.emplace_back([this] { Worker(); });
}

void TransportThreadPool::Stop() {
  std::lock_guard<std::mutex> lock(start_mutex_);
  if (!started_) return;
  {
    std::lock_guard<std::mutex> task_lock(task_mutex_);
    started_ = false;
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.get_id() != std::this_thread::get_id()) t.join();
    else t.detach();  // never happens: workers do not stop the pool
  }
  threads_.clear();
  std::lock_guard<std::mutex> task_lock(task_mutex_);
  tasks_.clear();
}

void TransportThreadPool::Push(Task task) {
  {
    std::lock_guard<std::mutex> lock(task_mutex_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

bool TransportThreadPool::Pop(Task* task) {
  std::unique_lock<std::mutex> lock(task_mutex_);
  cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
  if (stop_) return false;
  *task = std::move(tasks_.front());
  tasks_.pop_front();
  return true;
}

void TransportThreadPool::Worker() {
  for (;;) {
    Task task;
    if (!Pop(&task)) break;
    task();
  }
}

}  // namespace Vintor
