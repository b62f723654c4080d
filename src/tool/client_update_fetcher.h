// The client-update request: which components make up the product for this client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "src/common/data/client_update_info.h"

struct ClientUpdateRequest {
  std::string guid;
  std::int32_t scene = 2;
  std::uint32_t supply_channel = 0;
  std::int32_t oem_type = 0;
  nlohmann::json env_info;  // the client environment's JSON form
};

void to_json(nlohmann::json& j, const ClientUpdateRequest& request);

// Up to 15 signed libcurl posts 2000 ms apart, then one WinHttp post; the answer's data read as
// ClientUpdateInfo. Empty on every failure (logged, and reported as "qv_error" 1, 6 or 104).
// The pauses go through base::SleepFor, which tests replace. Once `stopped` holds (the worker
// was stopped) the post under way, the pause and every further try end at once: empty, with no
// error reported.
std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo(const std::function<bool()>& stopped = nullptr);
