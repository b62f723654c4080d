// Reports the bytes received in the last second, every 1000 ms, on a task of its own.
#pragma once

#include <cstdint>
#include <memory>

#include "src/common/ranger/event.h"
#include "src/common/ranger/options.h"
#include "src/common/ranger/task.h"

namespace ranger {

class SliceManager;

class SpeedHandler {
 public:
  // `start_count`: the bytes already downloaded when the handler is made.
  SpeedHandler(int64_t start_count, std::shared_ptr<const Options> options,
               std::shared_ptr<SliceManager> slice_manager);
  // Ends the task and waits for it up to TaskEndDeadline(); a task held longer (in the callback)
  // ends on its own later.
  ~SpeedHandler();
  SpeedHandler(const SpeedHandler&) = delete;
  SpeedHandler& operator=(const SpeedHandler&) = delete;

 private:
  std::shared_ptr<const Options> options_;
  std::shared_ptr<Event> stop_ = std::make_shared<Event>(false);
  base::TrackedJobs<> task_;
};

}  // namespace ranger
