// The upload workers: clamp(hardware concurrency, 2, 4) threads over one task queue.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Vintor {

class TransportThreadPool {
 public:
  using Task = std::function<void()>;

  static size_t WorkerCountFor(unsigned hardware_concurrency);
  static size_t DefaultWorkerCount();

  ~TransportThreadPool() { Stop(); }

  void Start(size_t count);
  // Joins every worker; queued tasks are dropped unrun.
  void Stop();
  void Push(Task task);

 private:
  void Worker();
  bool Pop(Task* task);

  std::mutex start_mutex_;
  bool started_ = false;  // guarded by start_mutex_ (and read by workers under task_mutex_)
  std::mutex task_mutex_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  bool stop_ = false;  // guarded by task_mutex_
  std::vector<std::thread> threads_;
};

}  // namespace Vintor
