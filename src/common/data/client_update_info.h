// The client-update answer: product version, optional experiment id and the component list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace data {

struct Component {
  std::uint64_t size = 0;
  std::int32_t type = 0;  // ComponentType
  std::string name;
  std::string url;
  std::string md5;
  std::string version;
};

struct ClientUpdateInfo {
  std::string version;
  std::optional<std::string> exp_id;
  std::vector<Component> components;
};

// Readers: every Component key is required ("size" and "type" numbers within their types
// range, a fraction cut off; the rest strings); "version" and "components" are required,
// "exp_id" is read only when present and must then be a string. They throw base::JsonError on a
// missing key or a wrong type.
void from_json(const nlohmann::json& j, Component& c);
void from_json(const nlohmann::json& j, ClientUpdateInfo& info);
void to_json(nlohmann::json& j, const Component& c);
void to_json(nlohmann::json& j, const ClientUpdateInfo& info);

}  // namespace data
