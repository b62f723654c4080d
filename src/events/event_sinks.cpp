/*
 * Passes lower-layer events to the reporter. InstallEventSinks registers a sink that forwards
 * every event and adds the common parameters only to qv_error.
 */
#include "src/events/event_sinks.h"

#include <memory>

#include "src/common/base/report_sink.h"
#include "src/events/installer_events.h"

namespace {

void Forward(const std::string& event, const EventParams& params) {
  if (event == "qv_error") {
    // Copied because the incoming params are const. Other events are forwarded unchanged.
    EventParams with_common = params;
    FillCommonEventParams(with_common);
    cobblet_report::Reporter::Instance().Report(event, with_common);
    return;
  }
  cobblet_report::Reporter::Instance().Report(event, params);
}

class FacadeSink : public base::EventSink {
 public:
  void Report(const std::string& event, const base::EventParams& params) override { Forward(event, params); }
};

}  // namespace

void InstallEventSinks() {
  base::SetEventSink(std::make_shared<FacadeSink>());
}

