/*
 * Tests ParseJson and the typed read helpers. ParseJson runs over a table of texts and depth
 * limits, each giving either the expected document or the start of a JsonError message, and small
 * helpers build the deep and wide inputs and their expected values. The read tests check that each
 * helper takes only its own JSON kind and range, and check member lookup, lists and the wording of
 * errors.
 */
#include "src/common/base/json_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {
namespace {

using nlohmann::json;

// `levels` arrays nested around `inner`.
std::string Nested(int levels, std::string_view inner = "") {
  // For example, Nested(3, "1") is "[[[1]]]" and Nested(2) is "[[]]".
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(levels), ']');
}

// Builds the document that Nested(levels) parses to: one empty array plus levels - 1 wrappers, so
// NestedAnswer(2) is [[]].
json NestedAnswer(int levels) {
  json value = json::array();
  for (int i = 1; i < levels; ++i) value = json::array({value});
  return value;
}

// "[{},{},...]": `count` empty objects, with `middle` in place of the one in the middle.
std::string WideObjects(int count, std::string_view middle = "{}") {
  // With count 3 the middle index is 3 / 2 = 1, giving "[{},middle,{}]".
  std::string text = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += i == count / 2 ? middle : std::string_view("{}");
  }
  return text + "]";
}

// Each text with the depth limit it is read with: the document it gives, or the start of its error.
TEST(ParseJson, ReadsStrictJsonWithinTheDepthLimit) {
  // Only message prefixes are compared, so the text after them may vary.
  const std::string too_deep = "JSON nests deeper than ";
  const std::string syntax = "[json.exception.parse_error.";
  // The value WideObjects(80000) must parse to; width is not bounded by the depth limit.
  const json wide_answer = json(std::vector<json>(80000, json::object()));
  // Going by the cases, a value may sit inside at most max_depth containers: with limit 3, [[[1]]]
  // passes and [[[[1]]]] fails, and an empty innermost container is such a value, so kJsonMaxDepth
  // + 1 empty arrays pass. The message names the limit, 256 for kJsonMaxDepth. Errors come in text
  // order: too deep wins when it is reached before bad text, and bad text wins when it comes
  // first.
  struct Case {
    const char* name;
    std::string text;
    int max_depth;
    std::optional<json> want;
    std::string error;
  } cases[] = {
      {"spaces around", " {\"a\":1} \r\n", kJsonMaxDepth, json({{"a", 1}}), ""},
      {"a later key wins", "{\"a\":1,\"b\":[],\"a\":2}", kJsonMaxDepth, json({{"a", 2}, {"b", json::array()}}), ""},
      {"nested within the limit", Nested(200), kJsonMaxDepth, NestedAnswer(200), ""},
      {"nested to the limit", Nested(kJsonMaxDepth + 1), kJsonMaxDepth, NestedAnswer(kJsonMaxDepth + 1), ""},
      {"nested one level beyond", Nested(kJsonMaxDepth + 2), kJsonMaxDepth, std::nullopt, too_deep + "256 levels"},
      {"nested beyond a lower limit", Nested(200), 100, std::nullopt, too_deep + "100 levels"},
      {"100000 levels", Nested(100000), kJsonMaxDepth, std::nullopt, too_deep},
      {"value at the limit", Nested(3, "1"), 3, json::array({json::array({json::array({1})})}), ""},
      {"value beyond the limit", Nested(4, "1"), 3, std::nullopt, too_deep + "3 levels"},
      {"object at the limit", "{\"a\":{\"b\":{\"c\":{}}}}", 3, json({{"a", {{"b", {{"c", json::object()}}}}}}), ""},
      {"member beyond the limit", "{\"a\":{\"b\":{\"c\":{\"d\":1}}}}", 3, std::nullopt, too_deep},
      {"key beyond the limit before bad text", "{\"a\":{\"b\":{\"c\":{\"d\":x}}}}", 3, std::nullopt, too_deep},
      {"too deep before bad text", Nested(5, "x"), 3, std::nullopt, too_deep},
      {"bad text before too deep", "[[x" + Nested(5), 3, std::nullopt, syntax},
      {"wide array", WideObjects(80000), kJsonMaxDepth, wide_answer, ""},
      {"too deep inside a wide array", WideObjects(80000, Nested(300)), kJsonMaxDepth, std::nullopt,
       too_deep + "256 levels"},
      {"bad text at the end of a wide array", WideObjects(80000) + "]", kJsonMaxDepth, std::nullopt, syntax},
      {"bad UTF-8", "{\"a\":\"\xff\"}", kJsonMaxDepth, std::nullopt, syntax},
      {"unclosed", "{", kJsonMaxDepth, std::nullopt, syntax},
      {"empty", "", kJsonMaxDepth, std::nullopt, syntax},
      {"text after the value", "{\"a\":1} x", kJsonMaxDepth, std::nullopt, syntax},
      {"comment", "/* c */ {}", kJsonMaxDepth, std::nullopt, syntax},
      {"single quotes", "{'a':1}", kJsonMaxDepth, std::nullopt, syntax},
  };
  // Each case must either parse to want, or throw a JsonError when want is empty; an unexpected
  // success or an unexpected error fails the case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const json got = ParseJson(c.text, c.max_depth);
      if (c.want) {
        EXPECT_EQ(got, *c.want);
      } else {
        ADD_FAILURE() << "no error, want " << c.error;
      }
    } catch (const JsonError& e) {
      EXPECT_FALSE(c.want) << e.what();
      EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error) << e.what();
    }
  }
}

// Numbers keep their JSON kind, on which the typed reads depend.
TEST(ParseJson, KeepsTheKindOfNumbers) {
  const json got = ParseJson("[18446744073709551615,-1,1.0,\"\\u00e9\"]");
  EXPECT_TRUE(got[0].is_number_unsigned());
  EXPECT_EQ(got[0].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE(got[1].is_number_integer() && !got[1].is_number_unsigned());
  EXPECT_TRUE(got[2].is_number_float());
  EXPECT_EQ(got[3], "\u00e9");
}

// Each read against values of every kind: the value it gives, or nothing when it throws.
TEST(JsonReads, TakeOnlyTheirKindWithinRange) {
  using Read = std::function<std::string(const json&)>;
  // Each lambda turns a read's result into text so that one table can hold reads of different
  // return types; "k" is the name used in error messages.
  const Read integer32 = [](const json& v) { return std::to_string(JsonInteger<std::int32_t>(v, "k")); };
  const Read number32 = [](const json& v) { return std::to_string(JsonNumber<std::int32_t>(v, "k")); };
  const Read unsigned64 = [](const json& v) { return std::to_string(JsonInteger<std::uint64_t>(v, "k")); };
  const Read number_u64 = [](const json& v) { return std::to_string(JsonNumber<std::uint64_t>(v, "k")); };
  const Read text = [](const json& v) { return JsonString(v, "k"); };
  const Read boolean = [](const json& v) { return std::string(JsonBool(v, "k") ? "true" : "false"); };
  const Read number_or_bool = [](const json& v) { return std::to_string(JsonNumberOrBool(v, "k")); };
  // JsonInteger takes only integer kinds within the target's range, while JsonNumber also takes
  // floats and truncates toward zero (-2.9 gives -2, -0.5 gives 0 as uint64) but still rejects
  // values out of range. No numeric read here takes a bool except JsonNumberOrBool, where true
  // gives 1.0, printed as "1.000000".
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
  // JsonRequired throws on a missing key; JsonOptional gives null for it but still requires an
  // object.
  EXPECT_EQ(JsonRequired(object, "a"), 1);
  EXPECT_THROW(JsonRequired(object, "b"), JsonError);
  EXPECT_EQ(JsonOptional(object, "b"), nullptr);
  EXPECT_THROW(JsonOptional(json::array(), "a"), JsonError);  // not an object
  // JsonStringList needs every element to be a string; a single number fails the whole list.
  EXPECT_EQ(JsonStringList(object.at("list"), "list"), (std::vector<std::string>{"x", "y"}));
  EXPECT_THROW(JsonStringList(object.at("mixed"), "mixed"), JsonError);
  EXPECT_THROW(JsonArray(object, "o"), JsonError);
  EXPECT_THROW(JsonObject(json::array(), "o"), JsonError);
  try {
    JsonString(object.at("a"), "a");
    ADD_FAILURE() << "no error";
  } catch (const JsonError& e) {
    // The message quotes the name and gives the actual kind in parentheses.
    EXPECT_STREQ(e.what(), "\"a\" must be a string (is number)");
  }
}

}  // namespace
}  // namespace base
