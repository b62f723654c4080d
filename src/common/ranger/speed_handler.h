// Reports the bytes received in the last second, every 1000 ms, on a task of its own.
#pragma once

#include <cstdint>
#include <future>
#include <memory>

#include "src/common/ranger/options.h"

namespace ranger {

class SliceManager;

class SpeedHandler {
 public:
  SpeedHandler(int64_t start_count, std::shared_ptr<const Options> options,
               std::shared_ptr<SliceManager> slice_manager);
  // Waits until the task has ended (it ends when stop_event or user_stop_event is set).
  ~SpeedHandler();
  SpeedHandler(const SpeedHandler&) = delete;
  SpeedHandler& operator=(const SpeedHandler&) = delete;

 private:
  void asyncTaskProcess();

  std::future<void> future_;
  int64_t start_count_;
  int64_t last_count_;
  std::shared_ptr<const Options> options_;
  std::shared_ptr<SliceManager> slice_manager_;
};

}  // namespace ranger
