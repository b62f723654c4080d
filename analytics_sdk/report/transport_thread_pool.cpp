#include "analytics_sdk/report/transport_thread_pool.h"

#include <exception>
#include <system_error>
#include <vector>

#include "analytics_sdk/report/utils/log/logger.h"
#include "platform/crash/alt_stack.h"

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
  std::lock_guard<std::mutex> task_lock(task_mutex_);
  started_ = true;
  ++generation_;
  tasks_.clear();
  for (size_t i = 0; i < count; ++i) {
    Worker& worker = workers_.emplace_back();
    try {
      worker.thread = std::thread(&TransportThreadPool::Run, this, &worker, generation_);
    } catch (const std::system_error& e) {
      workers_.pop_back();
      VLOG_ERROR << "upload worker not started: " << e.what();
      break;
    }
  }
}

bool TransportThreadPool::Stop(std::chrono::milliseconds deadline) {
  std::lock_guard<std::mutex> lock(start_mutex_);
  bool done;
  {
    std::unique_lock<std::mutex> task_lock(task_mutex_);
    started_ = false;
    ++generation_;
    tasks_.clear();
    cv_.notify_all();
    const auto all_ended = [this] {
      for (const Worker& w : workers_) {
        if (!w.ended && w.thread.get_id() != std::this_thread::get_id()) return false;
      }
      return true;
    };
    if (deadline == std::chrono::milliseconds::max()) {
      ended_cv_.wait(task_lock, all_ended);
      done = true;
    } else {
      done = ended_cv_.wait_for(task_lock, deadline, all_ended);
    }
  }
  JoinEnded();
  if (!done) VLOG_WARN << "upload workers still run after " << static_cast<int64_t>(deadline.count()) << " ms";
  return done && Threads() == 0;
}

void TransportThreadPool::JoinEnded() {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(task_mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->ended && it->thread.get_id() != std::this_thread::get_id()) {
        ended.push_back(std::move(it->thread));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (std::thread& t : ended) t.join();
}

size_t TransportThreadPool::Threads() const {
  std::lock_guard<std::mutex> lock(task_mutex_);
  return workers_.size();
}

void TransportThreadPool::Push(Task task) {
  {
    std::lock_guard<std::mutex> lock(task_mutex_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

bool TransportThreadPool::Pop(Task* task, uint64_t generation) {
  std::unique_lock<std::mutex> lock(task_mutex_);
  cv_.wait(lock, [&] { return generation != generation_ || !tasks_.empty(); });
  if (generation != generation_) return false;
  *task = std::move(tasks_.front());
  tasks_.pop_front();
  return true;
}

void TransportThreadPool::Run(Worker* self, uint64_t generation) {
  {
    const platform::crash::AltStack alt_stack;
    for (;;) {
      Task task;
      if (!Pop(&task, generation)) break;
      try {
        task();
      } catch (const std::exception& e) {
        VLOG_ERROR << "upload task failed: " << e.what();
      } catch (...) {
        VLOG_ERROR << "upload task failed with an unknown exception";
      }
    }
  }
  std::lock_guard<std::mutex> lock(task_mutex_);
  self->ended = true;
  ended_cv_.notify_all();
}

}  // namespace Vintor
