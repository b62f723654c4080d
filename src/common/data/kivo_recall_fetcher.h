// The recall API: configuration items selected by a command, a business id and conditions.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// The request body (compact JSON); the JSON library's exceptions pass through.
std::string BuildRecallRequest(const std::string& cmd, const std::string& business_id,
                               const nlohmann::json& conditions);

// The fieldS value of the answer's first item (null when its queue or item list is empty or the
// item has no fieldS); empty when the transfer failed or the answer could not be read (no
// "queue" array, an item that is not an object).
std::optional<nlohmann::json> FetchKivoRecall(const std::string& cmd,
                                              const std::string& business_id,
                                              const nlohmann::json& conditions);
