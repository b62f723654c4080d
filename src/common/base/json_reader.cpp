#include "src/common/base/json_reader.h"

#include <fmt/format.h>

namespace base {
namespace {

// Aborts a parse that nests deeper than the limit.
struct TooDeep {};

}  // namespace

nlohmann::json ParseJson(std::string_view text, int max_depth) {
  const nlohmann::json::parser_callback_t limit = [max_depth](int depth, nlohmann::json::parse_event_t,
                                                              nlohmann::json&) {
    if (depth > max_depth) throw TooDeep();
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), limit, /*allow_exceptions=*/true,
                                 /*ignore_comments=*/false);
  } catch (const TooDeep&) {
    throw JsonError(fmt::format("JSON nests deeper than {} levels", max_depth));
  } catch (const nlohmann::json::exception& e) {
    throw JsonError(e.what());
  }
}

void ThrowJsonKind(const nlohmann::json& value, std::string_view key, std::string_view wanted) {
  throw JsonError(fmt::format("\"{}\" must be {} (is {})", key, wanted, value.type_name()));
}

void ThrowJsonRange(const nlohmann::json& value, std::string_view key) {
  throw JsonError(fmt::format("\"{}\" is out of range ({})", key, value.dump()));
}

const nlohmann::json& JsonObject(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) ThrowJsonKind(value, key, "an object");
  return value;
}

const nlohmann::json& JsonRequired(const nlohmann::json& object, const char* key) {
  const nlohmann::json* member = JsonOptional(object, key);
  if (member == nullptr) throw JsonError(fmt::format("\"{}\" is missing", key));
  return *member;
}

const nlohmann::json* JsonOptional(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) ThrowJsonKind(object, "the parent of " + std::string(key), "an object");
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const nlohmann::json& JsonArray(const nlohmann::json& value, std::string_view key) {
  if (!value.is_array()) ThrowJsonKind(value, key, "an array");
  return value;
}

std::string JsonString(const nlohmann::json& value, std::string_view key) {
  if (!value.is_string()) ThrowJsonKind(value, key, "a string");
  return value.get<std::string>();
}

bool JsonBool(const nlohmann::json& value, std::string_view key) {
  if (!value.is_boolean()) ThrowJsonKind(value, key, "a boolean");
  return value.get<bool>();
}

std::vector<std::string> JsonStringList(const nlohmann::json& value, std::string_view key) {
  std::vector<std::string> list;
  list.reserve(JsonArray(value, key).size());
  for (const nlohmann::json& item : value) list.push_back(JsonString(item, key));
  return list;
}

double JsonNumberOrBool(const nlohmann::json& value, std::string_view key) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (!value.is_number()) ThrowJsonKind(value, key, "a number");
  return value.get<double>();
}

}  // namespace base
