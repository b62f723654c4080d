/*
 * Checks how ClientUpdateInfo is read from JSON. Each case changes or removes one key of a
 * complete one-component update and expects either a value or base::JsonError. One complete update
 * is then read, written back to JSON and read again.
 */
#include "src/common/data/client_update_info.h"

#include <gtest/gtest.h>

#include "src/common/base/json_reader.h"

namespace {

nlohmann::json Component() {
  return {{"size", 123}, {"type", 1}, {"name", "Engine"}, {"url", "http://h/e.7z"},
          {"md5", "0123456789abcdef0123456789abcdef"}, {"version", "5.0"}};
}

TEST(ClientUpdateInfoTest, ReadsAndRejectsByTheKeyRules) {
  struct Case {
    const char* name;
    nlohmann::json data;
    bool ok;
  };
  // A discarded JSON value marks the key for removal; any other value replaces that key in a fresh
  // copy of the complete component.
  auto with = [](const char* key, nlohmann::json value) {
    nlohmann::json c = Component();
    if (value.is_discarded()) {
      c.erase(key);
    } else {
      c[key] = value;
    }
    return nlohmann::json{{"version", "5.0"}, {"components", {c}}};
  };
  const nlohmann::json gone = nlohmann::json::value_t::discarded;
  // Numbers must be JSON numbers, not text or bool, and non-negative; type must also fit 32 bits,
  // while a fraction in size is accepted. exp_id may be absent or text but not null, and
  // components must be an array.
  const Case cases[] = {
      {"complete", with("size", 123), true},
      {"size as text", with("size", "123"), false},
      {"type as text", with("type", "1"), false},
      {"size as bool", with("size", true), false},
      {"size negative", with("size", -1), false},
      {"size with a fraction", with("size", 123.7), true},
      {"type beyond 32 bits", with("type", 4294967296LL), false},
      {"name missing", with("name", gone), false},
      {"md5 as number", with("md5", 5), false},
      {"exp_id absent", {{"version", "1"}, {"components", nlohmann::json::array()}}, true},
      {"exp_id null", {{"version", "1"}, {"exp_id", nullptr}, {"components", nlohmann::json::array()}}, false},
      {"exp_id text", {{"version", "1"}, {"exp_id", "e1"}, {"components", nlohmann::json::array()}}, true},
      {"components object", {{"version", "1"}, {"components", nlohmann::json::object()}}, false},
      {"version missing", {{"components", nlohmann::json::array()}}, false},
      {"empty object", nlohmann::json::object(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    data::ClientUpdateInfo info;
    if (c.ok) {
      EXPECT_NO_THROW(info = c.data.get<data::ClientUpdateInfo>());
    } else {
      EXPECT_THROW(info = c.data.get<data::ClientUpdateInfo>(), base::JsonError);
    }
  }
  const auto info = with("size", 123).get<data::ClientUpdateInfo>();
  ASSERT_EQ(info.components.size(), 1u);
  EXPECT_EQ(info.components[0].size, 123u);
  EXPECT_EQ(info.components[0].type, 1);
  EXPECT_FALSE(info.exp_id.has_value());
  // Round trip through the writer (the OEM table keeps this form).
  EXPECT_EQ(nlohmann::json(info).get<data::ClientUpdateInfo>().components[0].md5,
            info.components[0].md5);
}

}  // namespace
