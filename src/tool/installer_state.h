// The installer's state, told to the store SDK's process (message 80005 to role 20001).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

struct InstallerState {
  std::string state;
  std::string product_id;
  std::optional<int32_t> hwnd;
};

void to_json(nlohmann::json& j, const InstallerState& state);

// Sends the state in the Global namespace, then in the local one, whatever the first returned.
void SendInstallerState(const std::string& state, const std::string& product_id,
                        std::optional<int32_t> hwnd = std::nullopt);
