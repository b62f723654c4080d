/*
 * Converts the client-update answer between JSON and its structs through nlohmann's get and
 * assignment hooks. Readers fetch each key through the base::Json helpers, so a missing or
 * mistyped key throws. Writers emit the same key names back.
 */
#include "src/common/data/client_update_info.h"

#include "src/common/base/json_reader.h"

namespace data {
namespace {

std::string String(const nlohmann::json& j, const char* key) {
  return base::JsonString(base::JsonRequired(j, key), key);
}

template <typename T>
T Number(const nlohmann::json& j, const char* key) {
  return base::JsonNumber<T>(base::JsonRequired(j, key), key);
}

}  // namespace

void from_json(const nlohmann::json& j, Component& c) {
  c.size = Number<std::uint64_t>(j, "size");
  c.type = Number<std::int32_t>(j, "type");
  c.name = String(j, "name");
  c.url = String(j, "url");
  c.md5 = String(j, "md5");
  c.version = String(j, "version");
}

void from_json(const nlohmann::json& j, ClientUpdateInfo& info) {
  info.version = String(j, "version");
  if (const nlohmann::json* exp_id = base::JsonOptional(j, "exp_id")) {
    info.exp_id = base::JsonString(*exp_id, "exp_id");
  } else {
    // Reset so that an object being reused does not keep an old id when the key is absent.
    info.exp_id.reset();
  }
  const nlohmann::json& list = base::JsonArray(base::JsonRequired(j, "components"), "components");
  // Cleared first, so reading into a filled object replaces its components instead of appending to
  // them.
  info.components.clear();
  for (const auto& item : list) info.components.push_back(item.get<Component>());
}

void to_json(nlohmann::json& j, const Component& c) {
  j = nlohmann::json{{"size", c.size}, {"type", c.type}, {"name", c.name},
                     {"url", c.url},   {"md5", c.md5},   {"version", c.version}};
}

void to_json(nlohmann::json& j, const ClientUpdateInfo& info) {
  j = nlohmann::json{{"version", info.version}, {"components", info.components}};
  // Written only when set, so a round trip keeps an absent exp_id absent rather than turning it
  // into null.
  if (info.exp_id) j["exp_id"] = *info.exp_id;
}

}  // namespace data
