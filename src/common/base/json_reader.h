// The one strict reader of JSON that comes from outside the process: backend answers, messages
// and queries of other processes, the downloader's index file, the install source, stored
// records. Parsing accepts only valid UTF-8 JSON without comments, nested at most kJsonMaxDepth
// levels (the library's dump and destruction recurse). A typed read takes a value only of its
// exact JSON kind and within the range of its C++ type: a string is never read as a number, a
// boolean never as an integer, a negative number never as an unsigned one.
//
// Every failure is a base::JsonError naming the key that was wrong. Readers throw it; each
// library catches it at its boundary and turns it into its own result (a logged error, an empty
// answer), so it never crosses into the caller's layer.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace base {

class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int kJsonMaxDepth = 256;

// Throws JsonError for text that is not strict JSON or nests deeper than `max_depth`.
nlohmann::json ParseJson(std::string_view text, int max_depth = kJsonMaxDepth);

// --- Typed reads; `key` names the value in the error text. ---

[[noreturn]] void ThrowJsonKind(const nlohmann::json& value, std::string_view key, std::string_view wanted);
[[noreturn]] void ThrowJsonRange(const nlohmann::json& value, std::string_view key);

// The value itself when it is an object.
const nlohmann::json& JsonObject(const nlohmann::json& value, std::string_view key);
// The member `key` of an object; throws when it is missing (or `object` is not an object).
const nlohmann::json& JsonRequired(const nlohmann::json& object, const char* key);
// The member `key`, or null when it is missing; throws when `object` is not an object.
const nlohmann::json* JsonOptional(const nlohmann::json& object, const char* key);
// The value itself when it is an array.
const nlohmann::json& JsonArray(const nlohmann::json& value, std::string_view key);

std::string JsonString(const nlohmann::json& value, std::string_view key);
bool JsonBool(const nlohmann::json& value, std::string_view key);
std::vector<std::string> JsonStringList(const nlohmann::json& value, std::string_view key);

// A JSON integer (no fraction) within T's range.
template <typename T>
T JsonInteger(const nlohmann::json& value, std::string_view key) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if (value.is_number_unsigned()) {
    const std::uint64_t u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) ThrowJsonRange(value, key);
    return static_cast<T>(u);
  }
  if (value.is_number_integer()) {
    const std::int64_t i = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        ThrowJsonRange(value, key);
      }
    } else {
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        ThrowJsonRange(value, key);
      }
    }
    return static_cast<T>(i);
  }
  ThrowJsonKind(value, key, "an integer");
}

// Any JSON number, a fraction cut toward zero, within T's range.
template <typename T>
T JsonNumber(const nlohmann::json& value, std::string_view key) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if (!value.is_number()) ThrowJsonKind(value, key, "a number");
  if (!value.is_number_float()) return JsonInteger<T>(value, key);
  const double d = std::trunc(value.get<double>());
  // [-2^digits, 2^digits) for signed types, [0, 2^digits) for unsigned ones.
  const double limit = std::ldexp(1.0, std::numeric_limits<T>::digits);
  const double low = std::is_signed_v<T> ? -limit : 0.0;
  if (!std::isfinite(d) || d < low || d >= limit) ThrowJsonRange(value, key);
  return static_cast<T>(d);
}

// A number, or a boolean read as 0 or 1.
double JsonNumberOrBool(const nlohmann::json& value, std::string_view key);

}  // namespace base
