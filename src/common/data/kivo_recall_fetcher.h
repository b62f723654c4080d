// The recall API: configuration items selected by a command, a business id and conditions.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// The request body (compact JSON); the JSON library's exceptions pass through.
std::string BuildRecallRequest(const std::string& cmd, const std::string& business_id,
                               const nlohmann::json& conditions);

// The value at queue[0].items[0].fieldS of the answer; null where a step is absent (a missing or
// null member, an empty list): the backend has nothing for the command. Empty when the transfer
// failed or the answer could not be read (not JSON, or a step of the wrong kind: a "queue" or
// "items" that is no array, an element that is no object).
std::optional<nlohmann::json> FetchKivoRecall(const std::string& cmd,
                                              const std::string& business_id,
                                              const nlohmann::json& conditions);
