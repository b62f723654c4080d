/*
 * Keeps one process-wide sink in a slot guarded by a mutex. ReportEvent copies the shared pointer
 * under the lock and calls Report only after the lock is released, so a sink replaced in the
 * meantime stays alive until that call ends, and a slow sink never holds the lock. ReportQvError
 * turns an ErrorDetail into string parameters for the "qv_error" event.
 */
#include "src/common/webclient/report_sink.h"

#include <mutex>

namespace web_client {
namespace {

std::mutex& SinkMutex() {
  // Allocated once and never destroyed, so a report made while other statics are torn down still
  // finds the mutex.
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<ReportSink>& SinkSlot() {
  static auto* slot = new std::shared_ptr<ReportSink>;
  return *slot;
}

}  // namespace

void SetReportSink(std::shared_ptr<ReportSink> sink) {
  std::lock_guard lock(SinkMutex());
  SinkSlot() = std::move(sink);
}

std::shared_ptr<ReportSink> GetReportSink() {
  std::lock_guard lock(SinkMutex());
  return SinkSlot();
}

void ReportEvent(const std::string& event, const EventParams& params) {
  std::shared_ptr<ReportSink> sink = GetReportSink();
  if (!sink) return;
  try {
    sink->Report(event, params);
  } catch (...) {
    // Reporting never fails its caller.
  }
}

void ReportQvError(const ErrorDetail& detail) {
  EventParams params;
  params["error_code"] = std::to_string(detail.error_code);
  for (int i = 0; i < 4; ++i) {
    params["detail_code_" + std::to_string(i)] = std::to_string(detail.detail_code[i]);
  }
  params["error_message"] = detail.error_message;
  params["error_message_1"] = detail.error_message_1;
  params["error_message_2"] = detail.error_message_2;
  ReportEvent("qv_error", params);
}

}  // namespace web_client
