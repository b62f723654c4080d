#include "src/common/base/json_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace base {
namespace {

using nlohmann::json;

TEST(ParseJson, RefusesWhatIsNotStrictJson) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string bad_utf8 = "{\"a\":\"\xff\"}";
  for (const std::string& text : {deep, bad_utf8, std::string("{"), std::string(""), std::string("{\"a\":1} x"),
                                  std::string("/* c */ {}"), std::string("{'a':1}")}) {
    EXPECT_THROW(ParseJson(text), JsonError) << text.substr(0, 20);
  }
  const std::string nested = std::string(200, '[') + std::string(200, ']');
  EXPECT_NO_THROW(ParseJson(nested));
  EXPECT_THROW(ParseJson(nested, 100), JsonError);
  EXPECT_EQ(ParseJson(" {\"a\":1} \r\n"), json({{"a", 1}}));
}

// Each read against values of every kind: the value it gives, or nothing when it throws.
TEST(JsonReads, TakeOnlyTheirKindWithinRange) {
  using Read = std::function<std::string(const json&)>;
  const Read integer32 = [](const json& v) { return std::to_string(JsonInteger<std::int32_t>(v, "k")); };
  const Read number32 = [](const json& v) { return std::to_string(JsonNumber<std::int32_t>(v, "k")); };
  const Read unsigned64 = [](const json& v) { return std::to_string(JsonInteger<std::uint64_t>(v, "k")); };
  const Read number_u64 = [](const json& v) { return std::to_string(JsonNumber<std::uint64_t>(v, "k")); };
  const Read text = [](const json& v) { return JsonString(v, "k"); };
  const Read boolean = [](const json& v) { return std::string(JsonBool(v, "k") ? "true" : "false"); };
  const Read number_or_bool = [](const json& v) { return std::to_string(JsonNumberOrBool(v, "k")); };
  struct Case {
    const char* name;
    const Read* read;
    json value;
    std::optional<std::string> want;
  } cases[] = {
      {"int32", &integer32, 7, "7"},
      {"int32 lowest", &integer32, -2147483648LL, "-2147483648"},
      {"int32 too big", &integer32, 2147483648LL, std::nullopt},
      {"int32 fraction", &integer32, 1.5, std::nullopt},
      {"int32 bool", &integer32, true, std::nullopt},
      {"int32 text", &integer32, "7", std::nullopt},
      {"number32 cuts a fraction", &number32, -2.9, "-2"},
      {"number32 too big", &number32, 2147483648.0, std::nullopt},
      {"number32 bool", &number32, false, std::nullopt},
      {"uint64 highest", &unsigned64, 18446744073709551615ull, "18446744073709551615"},
      {"uint64 negative", &unsigned64, -1, std::nullopt},
      {"number u64 negative fraction", &number_u64, -0.5, "0"},
      {"number u64 2^64", &number_u64, 18446744073709551616.0, std::nullopt},
      {"number u64 huge", &number_u64, 1e30, std::nullopt},
      {"string", &text, "值", "值"},
      {"string null", &text, nullptr, std::nullopt},
      {"string number", &text, 5, std::nullopt},
      {"bool", &boolean, true, "true"},
      {"bool number", &boolean, 1, std::nullopt},
      {"number or bool", &number_or_bool, true, "1.000000"},
      {"number or bool text", &number_or_bool, "1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want) {
      EXPECT_EQ((*c.read)(c.value), *c.want);
    } else {
      EXPECT_THROW((*c.read)(c.value), JsonError);
    }
  }
}

TEST(JsonReads, MembersAndLists) {
  const json object = {{"a", 1}, {"list", {"x", "y"}}, {"mixed", {"x", 2}}};
  EXPECT_EQ(JsonRequired(object, "a"), 1);
  EXPECT_THROW(JsonRequired(object, "b"), JsonError);
  EXPECT_EQ(JsonOptional(object, "b"), nullptr);
  EXPECT_THROW(JsonOptional(json::array(), "a"), JsonError);  // not an object
  EXPECT_EQ(JsonStringList(object.at("list"), "list"), (std::vector<std::string>{"x", "y"}));
  EXPECT_THROW(JsonStringList(object.at("mixed"), "mixed"), JsonError);
  EXPECT_THROW(JsonArray(object, "o"), JsonError);
  EXPECT_THROW(JsonObject(json::array(), "o"), JsonError);
  try {
    JsonString(object.at("a"), "a");
    ADD_FAILURE() << "no error";
  } catch (const JsonError& e) {
    EXPECT_STREQ(e.what(), "\"a\" must be a string (is number)");
  }
}

}  // namespace
}  // namespace base
