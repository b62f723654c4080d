/*
 * Parses text into an nlohmann::json through a SAX handler that builds the tree itself, so it can
 * count open containers and refuse nesting that is too deep. It also provides the typed read
 * helpers. Each helper checks the JSON kind before calling get, so get never converts one kind
 * into another. Every failure leaves as JsonError, whether it is a library parse error or a kind,
 * range or missing-key check.
 */
#include "src/common/base/json_reader.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace base {
namespace {

using nlohmann::json;

// Builds the document from the parser's events as its plain parse does, and refuses a value
// (a key counts as its value) more than `max_depth` containers deep.
class DepthLimitedBuilder {
 public:
  // The document is written in place into the caller's object. The builder only keeps pointers
  // into it.
  DepthLimitedBuilder(json& root, int max_depth) : root_(root), max_depth_(max_depth) {}

  bool null() { return Add(nullptr); }
  bool boolean(bool value) { return Add(value); }
  bool number_integer(json::number_integer_t value) { return Add(value); }
  bool number_unsigned(json::number_unsigned_t value) { return Add(value); }
  bool number_float(json::number_float_t value, const json::string_t&) { return Add(value); }
  bool string(json::string_t& value) { return Add(std::move(value)); }
  bool binary(json::binary_t& value) { return Add(json::binary(std::move(value))); }

  // Place first checks the depth of the new empty object and stores it, then the object becomes
  // the innermost open container.
  bool start_object(std::size_t) {
    open_.push_back(Place(json::value_t::object));
    return true;
  }
  bool key(json::string_t& name) {
    // Checking at the key refuses a too-deep member before its value arrives. object_t's
    // operator[] inserts a null member for the next value to overwrite, and a repeated key reuses
    // that same member, so the last value wins.
    CheckDepth();
    member_ = &open_.back()->get_ref<json::object_t&>()[std::move(name)];
    return true;
  }
  bool end_object() {
    // The strict parser pairs every start event with an end event, so the stack is never empty
    // here.
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back(Place(json::value_t::array));
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    // Parse errors become JsonError right here, so the library's own parse exception is never
    // thrown.
    throw JsonError(error.what());
  }

 private:
  void CheckDepth() const {
    // The depth is the number of containers that enclose the value. With max_depth 1, "[[]]"
    // passes, but in "[[1]]" the 1 has two enclosing containers (2 > 1), so it is refused. A
    // negative max_depth refuses even the root value.
    if (static_cast<long long>(open_.size()) > max_depth_) {
      throw JsonError(fmt::format("JSON nests deeper than {} levels", max_depth_));
    }
  }

  bool Add(json&& value) {
    Place(std::move(value));
    return true;
  }

  // Places `value` in the open container (in the member its key named) or as the root.
  json* Place(json&& value) {
    // A pointer returned here stays valid while its container is open. A parent array gains no
    // element until the child is popped, and map members never move.
    CheckDepth();
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    if (open_.back()->is_array()) {
      json::array_t& array = open_.back()->get_ref<json::array_t&>();
      array.push_back(std::move(value));
      return &array.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  json& root_;
  const int max_depth_;
  std::vector<json*> open_;  // the containers being built, outermost first
  json* member_ = nullptr;   // the object member the last key named
};

}  // namespace

nlohmann::json ParseJson(std::string_view text, int max_depth) {
  json document;
  DepthLimitedBuilder builder(document, max_depth);
  try {
    // strict=true makes any text after the first value an error, and ignore_comments=false makes
    // comments errors. A JsonError thrown by parse_error is not a json::exception, so it passes
    // through the catch unchanged.
    json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, /*strict=*/true,
                    /*ignore_comments=*/false);
  } catch (const json::exception& e) {
    throw JsonError(e.what());
  }
  return document;
}

void ThrowJsonKind(const nlohmann::json& value, std::string_view key, std::string_view wanted) {
  // For example, key "port" holding 8080 where a string was wanted gives "\"port\" must be a
  // string (is number)".
  throw JsonError(fmt::format("\"{}\" must be {} (is {})", key, wanted, value.type_name()));
}

void ThrowJsonRange(const nlohmann::json& value, std::string_view key) {
  // The message includes the value's own JSON text, such as 300 for a field that must fit in
  // uint8_t.
  throw JsonError(fmt::format("\"{}\" is out of range ({})", key, value.dump()));
}

const nlohmann::json& JsonObject(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) ThrowJsonKind(value, key, "an object");
  return value;
}

const nlohmann::json& JsonRequired(const nlohmann::json& object, const char* key) {
  // A non-object parent throws inside JsonOptional, so the missing-key message appears only for
  // real objects.
  const nlohmann::json* member = JsonOptional(object, key);
  if (member == nullptr) throw JsonError(fmt::format("\"{}\" is missing", key));
  return *member;
}

const nlohmann::json* JsonOptional(const nlohmann::json& object, const char* key) {
  // The error names "the parent of <key>", because the parent value has no name of its own here.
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
  // JsonArray checks the kind before the loop. Each item that is not a string fails with the
  // list's key, and an empty array gives an empty list.
  list.reserve(JsonArray(value, key).size());
  for (const nlohmann::json& item : value) list.push_back(JsonString(item, key));
  return list;
}

double JsonNumberOrBool(const nlohmann::json& value, std::string_view key) {
  // The boolean case comes first because is_number is false for booleans. Large 64-bit integers
  // can lose precision when turned into a double.
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (!value.is_number()) ThrowJsonKind(value, key, "a number");
  return value.get<double>();
}

}  // namespace base
