// Where foundation code sends its analytics events (such as "operate_database"). The reporting
// layer installs its sink at start-up; until then events are only written to the log.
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

// Sends one event to the current sink.
void ReportEvent(const std::string& event, const EventParams& params);

}  // namespace base
