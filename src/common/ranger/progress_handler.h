// Reports total and downloaded bytes every 500 ms on a task of its own.
#pragma once

#include <memory>

#include "src/common/ranger/event.h"
#include "src/common/ranger/options.h"
#include "src/common/ranger/task.h"

namespace ranger {

class SliceManager;

class ProgressHandler {
 public:
  ProgressHandler(std::shared_ptr<const Options> options, std::shared_ptr<SliceManager> slice_manager);
  // Ends the task and waits for it up to TaskEndDeadline(); a task held longer (in the callback)
  // ends on its own later.
  ~ProgressHandler();
  ProgressHandler(const ProgressHandler&) = delete;
  ProgressHandler& operator=(const ProgressHandler&) = delete;

 private:
  std::shared_ptr<const Options> options_;
  std::shared_ptr<Event> stop_ = std::make_shared<Event>(false);
  base::TrackedJobs<> task_;
};

}  // namespace ranger
