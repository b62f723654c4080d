#include "src/common/data/client_update_info.h"

namespace data {
namespace {

// get<T> converts between JSON kinds (a bool reads as a number); the readers insist on the
// exact kind.
const nlohmann::json& Number(const nlohmann::json& j, const char* key) {
  const nlohmann::json& v = j.at(key);
  if (!v.is_number()) {
    throw nlohmann::json::type_error::create(302, std::string("\"") + key + "\" must be a number", &v);
  }
  return v;
}

std::string String(const nlohmann::json& j, const char* key) {
  const nlohmann::json& v = j.at(key);
  if (!v.is_string()) {
    throw nlohmann::json::type_error::create(302, std::string("\"") + key + "\" must be a string", &v);
  }
  return v.get<std::string>();
}

}  // namespace

void from_json(const nlohmann::json& j, Component& c) {
  c.size = Number(j, "size").get<std::uint64_t>();
  c.type = Number(j, "type").get<std::int32_t>();
  c.name = String(j, "name");
  c.url = String(j, "url");
  c.md5 = String(j, "md5");
  c.version = String(j, "version");
}

void from_json(const nlohmann::json& j, ClientUpdateInfo& info) {
  info.version = String(j, "version");
  if (j.contains("exp_id")) {
    info.exp_id = String(j, "exp_id");
  } else {
    info.exp_id.reset();
  }
  const nlohmann::json& list = j.at("components");
  if (!list.is_array()) {
    throw nlohmann::json::type_error::create(302, "\"components\" must be an array", &list);
  }
  info.components.clear();
  for (const auto& item : list) info.components.push_back(item.get<Component>());
}

void to_json(nlohmann::json& j, const Component& c) {
  j = nlohmann::json{{"size", c.size}, {"type", c.type}, {"name", c.name},
                     {"url", c.url},   {"md5", c.md5},   {"version", c.version}};
}

void to_json(nlohmann::json& j, const ClientUpdateInfo& info) {
  j = nlohmann::json{{"version", info.version}, {"components", info.components}};
  if (info.exp_id) j["exp_id"] = *info.exp_id;
}

}  // namespace data
