/*
 * Turns JSON fault steps into FaultStep values and keeps a queue of steps per route behind one
 * mutex, so test code and request threads can add, clear and take steps at the same time. Steps
 * for a route are handed out in the order they were added, each one `times` times before the next
 * is reached.
 */
#include "tools/devbackend/api/faults.h"

#include <stdexcept>

namespace devbackend {

FaultStep FaultStepFromJson(const nlohmann::json& j) {
  if (!j.is_object()) throw std::invalid_argument("fault step must be an object");
  FaultStep step;
  // A missing "kind" means a status step; an unknown kind throws before any other field is read.
  const std::string kind = j.value("kind", std::string("status"));
  if (kind == "status") {
    step.kind = FaultKind::kStatus;
  } else if (kind == "stall") {
    step.kind = FaultKind::kStall;
  } else if (kind == "delay") {
    step.kind = FaultKind::kDelay;
  } else if (kind == "broken_json") {
    step.kind = FaultKind::kBrokenJson;
  } else if (kind == "empty_body") {
    step.kind = FaultKind::kEmptyBody;
  } else if (kind == "drop") {
    step.kind = FaultKind::kDrop;
  } else if (kind == "long_header") {
    step.kind = FaultKind::kLongHeader;
  } else if (kind == "many_headers") {
    step.kind = FaultKind::kManyHeaders;
  } else if (kind == "deep_body") {
    step.kind = FaultKind::kDeepBody;
  } else if (kind == "endless_body") {
    step.kind = FaultKind::kEndlessBody;
  } else if (kind == "body") {
    step.kind = FaultKind::kBody;
  } else {
    throw std::invalid_argument("unknown fault kind: " + kind);
  }
  // Absent fields keep FaultStep's defaults, so {"kind":"stall"} stalls for 60000 ms once; a field
  // of the wrong JSON type throws nlohmann's type error rather than std::invalid_argument.
  if (j.contains("status")) step.status = j.at("status").get<int>();
  if (j.contains("stall_ms")) step.stall_ms = j.at("stall_ms").get<std::int64_t>();
  if (j.contains("times")) step.times = j.at("times").get<int>();
  if (j.contains("size")) step.size = j.at("size").get<std::int64_t>();
  if (j.contains("body")) step.body = j.at("body").get<std::string>();
  if (step.size < 0) throw std::invalid_argument("size must be >= 0");
  if (step.times == 0 || step.times < -1) throw std::invalid_argument("times must be >0 or -1");
  // Status is range-checked only for status steps; other kinds ignore it.
  if (step.kind == FaultKind::kStatus && (step.status < 100 || step.status > 999)) {
    throw std::invalid_argument("status out of range");
  }
  return step;
}

void FaultPlan::Add(const std::string& route, const FaultStep& step) {
  std::lock_guard lock(mutex_);
  steps_[route].push_back(step);
}

void FaultPlan::Add(const std::string& route, const std::vector<FaultStep>& steps) {
  std::lock_guard lock(mutex_);
  auto& queue = steps_[route];
  queue.insert(queue.end(), steps.begin(), steps.end());
}

void FaultPlan::Clear() {
  std::lock_guard lock(mutex_);
  steps_.clear();
}

std::optional<FaultStep> FaultPlan::Next(const std::string& route) {
  std::lock_guard lock(mutex_);
  auto it = steps_.find(route);
  if (it == steps_.end() || it->second.empty()) return std::nullopt;
  FaultStep& front = it->second.front();
  FaultStep taken = front;
  // A step with times -1 is never decremented, so it stays at the front and later steps on that
  // route are never reached. With times 2, the first call leaves 1 and the second removes the
  // step; the returned copy carries the count from before the decrement.
  if (front.times > 0 && --front.times == 0) it->second.erase(it->second.begin());
  return taken;
}

}  // namespace devbackend
