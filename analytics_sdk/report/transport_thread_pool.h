// The upload workers: clamp(hardware concurrency, 2, 4) threads over one task queue.
//
// Each worker runs its tasks inside a try that logs and has an alternate signal stack. Stop
// waits for the workers up to a deadline; a worker still in its task then keeps its thread,
// which ends after that task (the pool, like the transport manager, is never destroyed while
// one may run), and a later Start or Stop joins it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace Vintor {

class TransportThreadPool {
 public:
  using Task = std::function<void()>;

  static size_t WorkerCountFor(unsigned hardware_concurrency);
  static size_t DefaultWorkerCount();

  ~TransportThreadPool() { Stop(std::chrono::milliseconds::max()); }

  void Start(size_t count);
  // Ends the workers, waiting up to `deadline` for a task still running; queued tasks are
  // dropped unrun. True when every worker ended and was joined.
  bool Stop(std::chrono::milliseconds deadline = kStopWait);
  void Push(Task task);

  // Threads held now (running, or ended and not yet joined).
  size_t Threads() const;

  // Long enough for idle workers to end; an upload under way is abandoned.
  static constexpr std::chrono::milliseconds kStopWait{250};

 private:
  struct Worker {
    std::thread thread;
    bool ended = false;  // guarded by task_mutex_
  };

  void Run(Worker* self, uint64_t generation);
  bool Pop(Task* task, uint64_t generation);
  // Joins the workers that ended; call without task_mutex_.
  void JoinEnded();

  std::mutex start_mutex_;  // serialises Start and Stop
  bool started_ = false;    // guarded by start_mutex_
  mutable std::mutex task_mutex_;
  std::condition_variable cv_;
  std::condition_variable ended_cv_;
  std::deque<Task> tasks_;
  uint64_t generation_ = 0;  // guarded by task_mutex_: a worker of an older one ends
  std::list<Worker> workers_;  // guarded by task_mutex_
};

}  // namespace Vintor
