// The one event sink of the layers below reporting: foundation code ("operate_database"), the
// HTTP layer ("cgi_monitor", "qv_error") and the backend requests send their analytics events
// here. The reporting layer installs its sink at start-up; until then events are only written
// to the log. Tests install a recording sink.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace base {

using EventParams = std::map<std::string, std::string>;

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Must not throw.
  virtual void Report(const std::string& event, const EventParams& params) = 0;
};

// Replaces the process-wide sink (nullptr: back to the logging default). Thread-safe.
void SetEventSink(std::shared_ptr<EventSink> sink);

// Sends one event to the current sink. Never fails its caller: a sink that throws loses the
// event.
void ReportEvent(const std::string& event, const EventParams& params);

}  // namespace base
