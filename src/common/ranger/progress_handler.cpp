/*
 * Runs a background task that, every 500 ms, passes the slice manager's file size and downloaded
 * byte count to the progress callback. It ends when the handler's own event, the download's
 * stop_event or the caller's stop event is set. The destructor sets the handler's event and waits
 * for the task with a deadline.
 */
#include "src/common/ranger/progress_handler.h"

#include "src/common/ranger/slice_manager.h"

namespace ranger {

namespace {

constexpr int64_t kProgressPeriodMs = 500;

// Ends on the handler's own stop, the download's stop_event or the caller's stop event.
void ReportProgress(const std::shared_ptr<const Options>& options, const std::shared_ptr<SliceManager>& slices,
                    const std::shared_ptr<Event>& stop) {
  for (;;) {
    // The wait doubles as the period and as the handler's own stop, so a set event ends the loop
    // without a further report.
    if (stop->wait(kProgressPeriodMs) || options->stop_event->isSet()) return;
    if (options->user_stop_event != nullptr && options->user_stop_event->isSet()) return;
    if (options->progress_functor) options->progress_functor(slices->fileSize(), slices->getTotalDownloaded());
  }
}

}  // namespace

ProgressHandler::ProgressHandler(std::shared_ptr<const Options> options,
                                 std::shared_ptr<SliceManager> slice_manager)
    : options_(std::move(options)) {
  if (!options_ || !slice_manager) return;
  // The task holds its own shared copies of the options, slice manager and stop event, so a task
  // that outlives the handler still reads valid objects.
  if (!task_.Post(DownloadRunner(), [options = options_, slices = std::move(slice_manager), stop = stop_](
                                         const base::StopCheck&) { ReportProgress(options, slices, stop); })) {
    OutputVerboseNoThrow(options_.get(), "Progress task not started.\n");
  }
}

ProgressHandler::~ProgressHandler() {
  stop_->set();
  if (!task_.Wait(TaskEndDeadline())) OutputVerboseNoThrow(options_.get(), "Progress task still runs.\n");
}

}  // namespace ranger
