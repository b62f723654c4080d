/*
 * Checks FetchYalkGroupCfg and FetchKivoRecall against a scripted backend. Each test writes recall
 * data or queues fault steps for /v3/pral_recall, fetches, and compares the group number and link,
 * the recall value or the recorded request. The group fetch falls back to kDefaultYalkNumber and
 * kDefaultYalkGroupLink for any answer it cannot use. FetchKivoRecall tells an absent value, read
 * as JSON null, apart from an error, read as no value.
 */
#include "src/common/data/feedback_config_fetcher.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/common/base/multi_inst.h"
#include "src/common/data/kivo_recall_fetcher.h"
#include "tests/common/webclient/network_test_env.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/sanitizers.h"

namespace {

using devbackend::FaultKind;
using devbackend::FaultStep;

class FeedbackConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net_test::ResetBackend();
    MultiInst::GetInstance().ResetForTesting();
    MultiInst::GetInstance().Init(L"Playnook");
  }
  test_support::ScopedMachine machine_;
};

// The recall entry carries its items as JSON text inside content, so that text is parsed a second
// time.
nlohmann::json Content(const nlohmann::json& items) { return {{"content", items.dump()}}; }

TEST_F(FeedbackConfigTest, GroupInfoFromTheRecallAnswerWithDefaults) {
  struct Case {
    const char* name;
    std::optional<nlohmann::json> field;  // nullopt: no recall entry at all
    std::string number;
    std::string link;
  };
  // A missing link defaults on its own and keeps the number, but a number given as text or below
  // zero sends both back to defaults. A fraction is cut to its whole part, so 4.5 gives 4, yet
  // -4.5 gives defaults. Content that is not JSON, absent or nested 100,000 deep gives defaults.
  const Case cases[] = {
      {"both given",
       Content({{{"yalk_number", 987654321}, {"yalk_group_link", "https://y/join/1"}}}),
       "987654321", "https://y/join/1"},
      {"no queue item", std::nullopt, kDefaultYalkNumber, kDefaultYalkGroupLink},
      {"number as text", Content({{{"yalk_number", "987"}, {"yalk_group_link", "https://y/2"}}}),
       kDefaultYalkNumber, kDefaultYalkGroupLink},
      {"link missing", Content({{{"yalk_number", 42}}}), "42", kDefaultYalkGroupLink},
      {"content not JSON", nlohmann::json{{"content", "{oops"}}, kDefaultYalkNumber,
       kDefaultYalkGroupLink},
      {"content missing", nlohmann::json{{"other", 1}}, kDefaultYalkNumber, kDefaultYalkGroupLink},
      {"a negative number", Content({{{"yalk_number", -5}, {"yalk_group_link", "https://y/3"}}}),
       kDefaultYalkNumber, kDefaultYalkGroupLink},
      {"a fractional number", Content({{{"yalk_number", 4.5}, {"yalk_group_link", "https://y/4"}}}), "4",
       "https://y/4"},
      {"a negative fraction", Content({{{"yalk_number", -4.5}, {"yalk_group_link", "https://y/5"}}}),
       kDefaultYalkNumber, kDefaultYalkGroupLink},
      {"content nested 100,000 deep",
       nlohmann::json{{"content", std::string(100000, '[') + std::string(100000, ']')}}, kDefaultYalkNumber,
       kDefaultYalkGroupLink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty backend, so a case without a field has no recall entry at
    // all.
    net_test::ResetBackend();
    if (c.field) net_test::WriteData("recall.json", {{"RecallBbsFeedbackCfg", *c.field}});
    const FeedbackGroupInfo info = FetchYalkGroupCfg("");
    EXPECT_EQ(info.number, c.number);
    EXPECT_EQ(info.link, c.link);
  }
}

// The built-in join link opens the group page with the page's query keys, in their order.
TEST(FeedbackGroupDefaults, JoinLinkCarriesTheGroupPageKeys) {
  const std::string link = kDefaultYalkGroupLink;
  const std::size_t query = link.find('?');
  ASSERT_NE(query, std::string::npos);
  EXPECT_EQ(link.rfind("https://", 0), 0u);
  std::vector<std::pair<std::string, std::string>> keys;
  // Reads each key=value pair between ampersands. Because at may reach the end, a trailing
  // ampersand would give an empty pair and fail the equals-sign check.
  for (std::size_t at = query + 1; at <= link.size();) {
    std::size_t end = link.find('&', at);
    if (end == std::string::npos) end = link.size();
    const std::string pair = link.substr(at, end - at);
    const std::size_t eq = pair.find('=');
    ASSERT_NE(eq, std::string::npos) << pair;
    keys.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    at = end + 1;
  }
  ASSERT_EQ(keys.size(), 5u);
  const char* names[] = {"_wv", "k", "authKey", "noverify", "group_code"};
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i].first, names[i]);
  EXPECT_EQ(keys[0].second, "1027");
  const std::string& k = keys[1].second;  // 32 letters and digits, a hyphen after the fourth
  ASSERT_EQ(k.size(), 32u);
  for (std::size_t i = 0; i < k.size(); ++i) {
    EXPECT_TRUE(i == 4 ? k[i] == '-' : std::isalnum(static_cast<unsigned char>(k[i])) != 0) << i;
  }
  const std::string& auth = keys[2].second;  // 70 characters of URL-encoded Base64
  EXPECT_EQ(auth.size(), 70u);
  std::string decoded;
  // Undoes percent-encoding two hex digits at a time, then requires a Base64 alphabet and a length
  // that is a multiple of 4.
  for (std::size_t i = 0; i < auth.size(); ++i) {
    if (auth[i] == '%' && i + 2 < auth.size()) {
      decoded += static_cast<char>(std::stoi(auth.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += auth[i];
    }
  }
  EXPECT_EQ(decoded.size() % 4, 0u);
  EXPECT_EQ(decoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos) << decoded;
  EXPECT_EQ(keys[3].second, "0");
  EXPECT_EQ(keys[4].second, kDefaultYalkNumber);
}

TEST_F(FeedbackConfigTest, FailedTransferOrBrokenAnswerKeepsDefaults) {
  net_test::WriteData("recall.json",
                      {{"RecallBbsFeedbackCfg", Content({{{"yalk_number", 1}, {"yalk_group_link", "l"}}})}});
  // Each fault step answers one request. A 500 status, a body that is not JSON and an empty body
  // all leave the defaults. The count of three shows each fetch sent exactly one request.
  for (FaultKind kind : {FaultKind::kStatus, FaultKind::kBrokenJson, FaultKind::kEmptyBody}) {
    net_test::SharedBackend().faults().Add("/v3/pral_recall", FaultStep{kind, 500});
    const FeedbackGroupInfo info = FetchYalkGroupCfg("");
    EXPECT_EQ(info.number, kDefaultYalkNumber);
    EXPECT_EQ(info.link, kDefaultYalkGroupLink);
  }
  EXPECT_EQ(net_test::SharedBackend().Requests("/v3/pral_recall").size(), 3u);
}

TEST_F(FeedbackConfigTest, RequestCarriesTheConditionsAndHead) {
  FetchYalkGroupCfg("");
  const auto requests = net_test::SharedBackend().Requests("/v3/pral_recall");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].signature_ok);
  const nlohmann::json body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(requests[0].body, body.dump());  // compact, keys sorted
  EXPECT_EQ(body["condition"]["bid"], "pral");
  EXPECT_EQ(body["condition"]["listS"]["scene"]["repStr"], nlohmann::json::array({"unkown"}));
  EXPECT_EQ(body["condition"]["listS"]["error_code"]["repStr"], nlohmann::json::array({"0"}));
  EXPECT_EQ(body["reqHead"]["cmd"], "RecallBbsFeedbackCfg");
  EXPECT_EQ(body["reqHead"]["expSceneIds"], "92403");
  // Only the lengths of the request id and guid are checked, 36 and 32 characters.
  EXPECT_EQ(body["reqHead"]["requestId"].get<std::string>().size(), 36u);
  EXPECT_EQ(body["reqHead"]["userInfo"]["guid"].get<std::string>().size(), 32u);
}

// Answers of a hostile or broken backend: an error (empty), within bounds of memory and time.
TEST_F(FeedbackConfigTest, RecallAnswersThatAreNoRecallAnswerAreErrors) {
  const struct {
    const char* what;
    FaultKind kind;
    int status;
    std::int64_t size;
  } cases[] = {
      {"a body nested 100,000 deep", FaultKind::kDeepBody, 0, 100000},
      {"a body that does not end (stops at 256 MiB)", FaultKind::kEndlessBody, 0, 256 << 20},
      {"a charset 60,000 characters long", FaultKind::kLongHeader, 0, 60000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FaultStep step{c.kind, c.status};
    step.size = c.size;
    net_test::SharedBackend().faults().Add("/v3/pral_recall", step);
    // Peak resident memory may grow by less than 64 MiB while up to 256 MiB of body arrives, so
    // the fetch cannot hold that body whole; where the platform's figure is meaningless the check
    // is skipped.
    const std::uint64_t peak_before = net_test::PeakRssBytes();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(FetchKivoRecall("RecallBbsFeedbackCfg", "pral", nlohmann::json::object()).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    if (test_support::kResidentSizeIsMeaningful) {
      EXPECT_LT(net_test::PeakRssBytes() - peak_before, 64u << 20);
    }
    // The feedback group keeps its defaults.
    net_test::SharedBackend().faults().Add("/v3/pral_recall", step);
    // The first fetch used up the step, so the one queued just above gives the group fetch the
    // same answer.
    const FeedbackGroupInfo info = FetchYalkGroupCfg("");
    EXPECT_EQ(info.number, kDefaultYalkNumber);
    EXPECT_EQ(info.link, kDefaultYalkGroupLink);
  }
}

// The path queue[0].items[0].fieldS of the answer: a step that is absent (missing, null, an empty
// list) is the null of "nothing configured"; a step of the wrong kind is an error (empty). The
// feedback group keeps its defaults either way.
TEST_F(FeedbackConfigTest, RecallAnswerWithAnAbsentStepIsNullAndWithAWrongOneAnError) {
  const struct {
    const char* what;
    const char* body;
    std::optional<nlohmann::json> value;  // nullopt: an error
  } cases[] = {
      {"an item with its fields", R"({"queue":[{"items":[{"fieldS":{"content":"x"}}]}]})",
       nlohmann::json{{"content", "x"}}},
      {"no queue", R"({"code":200,"msg":"scripted"})", nlohmann::json()},
      {"a null queue", R"({"queue":null})", nlohmann::json()},
      {"an empty queue", R"({"queue":[]})", nlohmann::json()},
      {"a null queue element", R"({"queue":[null]})", nlohmann::json()},
      {"no items", R"({"queue":[{"other":1}]})", nlohmann::json()},
      {"empty items", R"({"queue":[{"items":[]}]})", nlohmann::json()},
      {"an item without fields", R"({"queue":[{"items":[{"other":1}]}]})", nlohmann::json()},
      {"a queue object", R"({"queue":{"items":[{"fieldS":{"content":"x"}}]}})", std::nullopt},
      {"a queue string", R"({"queue":"[]"})", std::nullopt},
      {"a queue element that is no object", R"({"queue":[1]})", std::nullopt},
      {"an items object", R"({"queue":[{"items":{"fieldS":{"content":"x"}}}]})", std::nullopt},
      {"an item that is no object", R"({"queue":[{"items":["x"]}]})", std::nullopt},
      {"an answer that is no object", R"([{"items":[]}])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FaultStep step{FaultKind::kBody, 200};
    step.body = c.body;
    net_test::SharedBackend().faults().Add("/v3/pral_recall", step);
    EXPECT_EQ(FetchKivoRecall("RecallBbsFeedbackCfg", "pral", nlohmann::json::object()), c.value);
    // Queued again for the group fetch. It keeps defaults whether the recall gave null, an error,
    // or fields with no yalk number, as in the first case.
    net_test::SharedBackend().faults().Add("/v3/pral_recall", step);
    const FeedbackGroupInfo info = FetchYalkGroupCfg("");
    EXPECT_EQ(info.number, kDefaultYalkNumber);
    EXPECT_EQ(info.link, kDefaultYalkGroupLink);
  }
}

TEST_F(FeedbackConfigTest, RecallWithoutItemsReadsAsNull) {
  // Nothing was written for this command, so the backend returns no items, and that reads as the
  // null of nothing configured, not an error.
  const auto value = FetchKivoRecall("Unknown", "pral", nlohmann::json::object());
  ASSERT_TRUE(value.has_value());
  EXPECT_TRUE(value->is_null());
}

}  // namespace
