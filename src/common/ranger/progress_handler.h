// Reports total and downloaded bytes every 500 ms on a task of its own.
#pragma once

#include <future>
#include <memory>

#include "src/common/ranger/options.h"

namespace ranger {

class SliceManager;

class ProgressHandler {
 public:
  ProgressHandler(std::shared_ptr<const Options> options, std::shared_ptr<SliceManager> slice_manager);
  // Waits until the task has ended (it ends when stop_event or user_stop_event is set).
  ~ProgressHandler();
  ProgressHandler(const ProgressHandler&) = delete;
  ProgressHandler& operator=(const ProgressHandler&) = delete;

 private:
  void asyncTaskProcess();

  std::future<void> future_;
  std::shared_ptr<const Options> options_;
  std::shared_ptr<SliceManager> slice_manager_;
};

}  // namespace ranger
