// Jobs of one kind where a newer one replaces the one not started yet (README, "Threads and
// jobs"): at most one of them is queued at a time, and that one runs the newest job given when it
// starts. However fast they come, none is refused for a full queue, none waits behind an older
// one that is still queued, and nothing of a replaced one runs.
//
// Locking: one mutex guards the slot. The post to the runner is made under it, so a job given
// meanwhile never finds the slot full with no queued job to run it. A queued job that leaves
// without running (dropped by a stop, refused, handed back and dropped) empties the slot as it
// goes; a refused post drops it under the lock, hence the recursive mutex.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "libs/jobs/task_runner.h"
#include "libs/jobs/tracked_jobs.h"

namespace jobs {

class NewestJob {
 public:
  using Job = TrackedJobs<>::Job;

  enum class Posted {
    kQueued,    // a job was queued that runs it
    kReplaced,  // it replaced one not started yet: the job queued for that one runs it instead
    kRefused,   // nothing runs it: the owner's jobs stopped or closed, or the runner refused
  };

  // Gives `job` to a job tracked by `jobs` on `runner`.
  Posted Post(TrackedJobs<>& jobs, TaskRunner& runner, Job job) {
    Job replaced;
    std::lock_guard<std::recursive_mutex> lock(slot_->mutex);
    replaced = std::exchange(slot_->next, std::move(job));
    if (replaced) return Posted::kReplaced;
    auto ticket = std::make_shared<Ticket>(slot_);
    if (jobs.Post(runner, [ticket](const StopCheck& stopped) { ticket->Run(stopped); })) return Posted::kQueued;
    replaced = std::exchange(slot_->next, nullptr);
    return Posted::kRefused;
  }

 private:
  struct Slot {
    std::recursive_mutex mutex;
    Job next;  // given and not started yet; the one queued ticket runs it
  };

  // The queued job's hold on the slot.
  struct Ticket {
    explicit Ticket(std::shared_ptr<Slot> s) : slot(std::move(s)) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() {
      if (ran) return;
      Job dropped;
      std::lock_guard<std::recursive_mutex> lock(slot->mutex);
      dropped = std::exchange(slot->next, nullptr);
    }
    void Run(const StopCheck& stopped) {
      Job next;
      {
        std::lock_guard<std::recursive_mutex> lock(slot->mutex);
        ran = true;
        next = std::exchange(slot->next, nullptr);
      }
      if (next) next(stopped);
    }
    const std::shared_ptr<Slot> slot;
    bool ran = false;  // guarded by the slot's mutex
  };

  // Shared with the queued job, so an owner that goes first leaves nothing dangling.
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

}  // namespace jobs
