#include "src/common/ranger/speed_handler.h"

#include "src/common/ranger/slice_manager.h"

namespace ranger {

namespace {
constexpr int64_t kSpeedPeriodMs = 1000;
}

SpeedHandler::SpeedHandler(int64_t start_count, std::shared_ptr<const Options> options,
                           std::shared_ptr<SliceManager> slice_manager)
    : start_count_(start_count), last_count_(start_count), options_(std::move(options)),
      slice_manager_(std::move(slice_manager)) {
  if (options_ && slice_manager_) {
    future_ = std::async(std::launch::async, [this] { asyncTaskProcess(); });
  }
}

SpeedHandler::~SpeedHandler() {
  if (future_.valid()) future_.wait();
}

void SpeedHandler::asyncTaskProcess() {
  last_count_ = start_count_;
  for (;;) {
    if (options_->stop_event->wait(kSpeedPeriodMs)) return;
    if (options_->user_stop_event != nullptr && options_->user_stop_event->isSet()) return;
    int64_t total = slice_manager_->getTotalDownloaded();
    if (total >= last_count_) {
      if (options_->speed_functor) options_->speed_functor(total - last_count_);
      last_count_ = total;
    }
  }
}

}  // namespace ranger
