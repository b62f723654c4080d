#include "src/common/ranger/speed_handler.h"

#include "src/common/ranger/slice_manager.h"

namespace ranger {

namespace {

constexpr int64_t kSpeedPeriodMs = 1000;

// Ends on the handler's own stop, the download's stop_event or the caller's stop event. A count
// that went down (data dropped) is reported again only once it has passed its earlier high.
void ReportSpeed(int64_t last_count, const std::shared_ptr<const Options>& options,
                 const std::shared_ptr<SliceManager>& slices, const std::shared_ptr<Event>& stop) {
  for (;;) {
    if (stop->wait(kSpeedPeriodMs) || options->stop_event->isSet()) return;
    if (options->user_stop_event != nullptr && options->user_stop_event->isSet()) return;
    const int64_t total = slices->getTotalDownloaded();
    if (total >= last_count) {
      if (options->speed_functor) options->speed_functor(total - last_count);
      last_count = total;
    }
  }
}

}  // namespace

SpeedHandler::SpeedHandler(int64_t start_count, std::shared_ptr<const Options> options,
                           std::shared_ptr<SliceManager> slice_manager)
    : options_(std::move(options)) {
  if (!options_ || !slice_manager) return;
  if (!task_.Post(DownloadRunner(),
                  [start_count, options = options_, slices = std::move(slice_manager), stop = stop_](
                      const base::StopCheck&) { ReportSpeed(start_count, options, slices, stop); })) {
    OutputVerboseNoThrow(options_.get(), "Speed task not started.\n");
  }
}

SpeedHandler::~SpeedHandler() {
  stop_->set();
  if (!task_.Wait(TaskEndDeadline())) OutputVerboseNoThrow(options_.get(), "Speed task still runs.\n");
}

}  // namespace ranger
