#include "src/common/ranger/progress_handler.h"

#include "src/common/ranger/slice_manager.h"

namespace ranger {

namespace {
constexpr int64_t kProgressPeriodMs = 500;
}

ProgressHandler::ProgressHandler(std::shared_ptr<const Options> options,
                                 std::shared_ptr<SliceManager> slice_manager)
    : options_(std::move(options)), slice_manager_(std::move(slice_manager)) {
  if (options_ && slice_manager_) {
    future_ = std::async(std::launch::async, [this] { asyncTaskProcess(); });
  }
}

ProgressHandler::~ProgressHandler() {
  if (future_.valid()) future_.wait();
}

void ProgressHandler::asyncTaskProcess() {
  for (;;) {
    if (options_->stop_event->wait(kProgressPeriodMs)) return;
    if (options_->user_stop_event != nullptr && options_->user_stop_event->isSet()) return;
    if (options_->progress_functor) {
      options_->progress_functor(slice_manager_->fileSize(), slice_manager_->getTotalDownloaded());
    }
  }
}

}  // namespace ranger
