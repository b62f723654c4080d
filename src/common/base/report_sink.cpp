/*
 * Keeps the process-wide event sink in a slot that is never destroyed, behind a mutex. ReportEvent
 * copies the shared pointer under the lock and calls the sink outside it, so a concurrent
 * SetEventSink cannot destroy the sink in the middle of a call.
 */
#include "src/common/base/report_sink.h"

#include <mutex>

#include "src/common/base/app_logger.h"

namespace base {
namespace {

struct SinkSlot {
  std::mutex mu;
  std::shared_ptr<EventSink> sink;
};

SinkSlot& Slot() {
  static auto* slot = new SinkSlot;
  return *slot;
}

}  // namespace

void SetEventSink(std::shared_ptr<EventSink> sink) {
  std::lock_guard<std::mutex> lock(Slot().mu);
  Slot().sink = std::move(sink);
}

void ReportEvent(const std::string& event, const EventParams& params) {
  std::shared_ptr<EventSink> sink;
  {
    std::lock_guard<std::mutex> lock(Slot().mu);
    sink = Slot().sink;
  }
  if (sink) {
    try {
      sink->Report(event, params);
    } catch (...) {
      // Reporting never fails its caller.
    }
    return;
  }
  // Without a sink, the params are logged as "key=value" pairs in key order, joined by ", ".
  std::string text;
  for (const auto& [key, value] : params) {
    if (!text.empty()) text += ", ";
    text += key + "=" + value;
  }
  APP_LOG("event {} (no reporter): {}", event, text);
}

}  // namespace base
