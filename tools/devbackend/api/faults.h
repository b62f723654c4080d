// Scripted failures per route: a queue of steps, each used a number of times.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace devbackend {

enum class FaultKind {
  kStatus,      // answer with `status` and a short text body
  kStall,       // hold the request for `stall_ms` (or until the server stops), then drop it
  kDelay,       // hold the request for `stall_ms` (or until the server stops), then answer it as usual
  kBrokenJson,  // 200 with a body that is not JSON
  kEmptyBody,   // 200 with an empty body
  kDrop,        // send the headers of a 200 and close before the promised body
  // Hostile answers:
  kLongHeader,   // 200 whose Content-Type names a charset `size` characters long
  kManyHeaders,  // 200 with `size` extra header lines
  kDeepBody,     // 200 whose "data" and recall fields are arrays nested `size` deep
  kEndlessBody,  // 200 with a chunked JSON body that never ends (`size` > 0: ends after that many bytes)
  kBody,         // 200 with `body` as it stands (an answer of a shape the route never gives)
};

struct FaultStep {
  FaultKind kind = FaultKind::kStatus;
  int status = 503;
  std::int64_t stall_ms = 60000;
  int times = 1;  // -1: every request from now on
  std::int64_t size = 0;  // the hostile answers' size; 0: the kind's default
  std::string body{};     // kBody
};

// JSON form: {"kind":"status","status":503,"times":14}, kinds "status", "stall", "delay", "broken_json",
// "empty_body", "drop", "long_header", "many_headers", "deep_body", "endless_body" (with "size"),
// "body" (with "body"). Throws std::invalid_argument on a bad step.
FaultStep FaultStepFromJson(const nlohmann::json& j);

class FaultPlan {
 public:
  // Appends steps for a route (the request path, e.g. "/v3/pral_client_update").
  void Add(const std::string& route, const FaultStep& step);
  void Add(const std::string& route, const std::vector<FaultStep>& steps);
  void Clear();
  // Takes the next step for the route, if any.
  std::optional<FaultStep> Next(const std::string& route);

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<FaultStep>> steps_;
};

}  // namespace devbackend
