/*
 * Tests the install configuration path: the InstallConfig record and its JSON conversion, the
 * install_source helpers (Merge, Dump, DefaultText, SourceIdFromPath), and GlobalConfig's
 * ReadInstallConfig and InitInstallConfig. Together they check that install-source text comes from
 * the backend hook, else the embedded resource, else the built-in default. That text is then
 * merged with any --from-source argument, converted into the record and stored back as text.
 * Harness wires a GlobalConfig to a canned backend answer. test_log::Mark and Logged check only
 * the log lines written after the mark.
 */
#include "src/install_config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "platform/resources/resources.h"
#include "src/common/base/json_reader.h"
#include "src/global_config.h"
#include "tests/src/log_capture.h"

namespace {

using nlohmann::json;

// A configuration whose backend answers `backend` (empty: nothing) and whose command line is
// `args`.
struct Harness {
  // argv[0] is always the fake setup path and the given args follow it, so tests only list the
  // switches they need.
  explicit Harness(std::string backend, std::vector<std::wstring> args = {}) {
    std::vector<std::wstring> argv{L"C:\\Downloads\\PlaynookSetup.exe"};
    argv.insert(argv.end(), args.begin(), args.end());
    config = std::make_unique<GlobalConfig>(argv);
    GlobalConfigHooks hooks;
    // The hook captures this, so a Harness must stay where it was built. Every request gets the
    // same text, and each id asked for is recorded.
    hooks.request_install_source = [this, backend](const std::string& id) {
      asked_ids.push_back(id);
      return backend;
    };
    config->SetHooksForTesting(std::move(hooks));
  }
  std::unique_ptr<GlobalConfig> config;
  std::vector<std::string> asked_ids;
};

TEST(InstallConfigRecord, DefaultsAndRoundTrip) {
  InstallConfig c;
  EXPECT_EQ(c.channel_id, 2000u);
  EXPECT_EQ(c.client_type, -1);
  EXPECT_EQ(c.cobblet_main_version, "1.0.0.0");
  EXPECT_EQ(c.pullup_type, 1);
  EXPECT_EQ(c.auto_start_market, 1u);
  EXPECT_FALSE(c.report_info);
  EXPECT_FALSE(c.recommend_id);
  EXPECT_FALSE(c.pkgname);

  c.auto_authorize = 1;
  c.report_info = json{{"a", 1}};
  c.pkgname = "com.p";
  c.display_name.reset();
  // The rows below show that unset optionals are not written, and auto_authorize is not written
  // even when set to 1.
  const json j = c;
  EXPECT_FALSE(j.contains("auto_authorize"));
  EXPECT_FALSE(j.contains("display_name"));
  EXPECT_FALSE(j.contains("recommend_id"));
  // channel_id is written as an unsigned number and client_type as a signed one, so signedness
  // survives the round trip.
  EXPECT_TRUE(j["channel_id"].is_number_unsigned());
  EXPECT_TRUE(j["client_type"].is_number_integer());
  EXPECT_EQ(j["report_info"], json({{"a", 1}}));

  InstallConfig back;
  from_json(j, back);
  EXPECT_EQ(back.pkgname, "com.p");
  EXPECT_EQ(back.report_info, c.report_info);
  // display_name was reset in c and so is missing from j. A fresh record's display_name already
  // holds an empty string, and from_json leaves it so.
  EXPECT_EQ(back.display_name, std::string());  // absent key keeps the default
}

// Typed conversion is all or nothing: one bad key and the record is left as it was.
TEST(InstallConfigRecord, WrongTypesConvertNothing) {
  // Each row has exactly one bad value: a wrong JSON type, a mixed array, a negative or fractional
  // unsigned, or a number just past the 32-bit unsigned, 32-bit signed upper or 32-bit signed
  // lower limit.
  const char* bad[] = {
      R"({"app_id":"x","channel_id":"7"})",
      R"({"app_id":null})",
      R"({"app_id":"x","carousel_image_url":["a",1]})",
      R"({"carousel_image_url":{"a":"b"}})",
      R"({"channel_id":-5})",
      R"({"channel_id":1.5})",
      R"({"client_type":true})",
      R"({"ctrl_code":4294967296})",
      R"({"install_mode":2147483648})",
      R"({"client_type":-2147483649})",
      R"({"display_name":12})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    InstallConfig c;
    c.app_id = "kept";
    EXPECT_THROW(from_json(json::parse(text), c), base::JsonError);
    // In the first row app_id held a valid "x", yet "kept" survives, which proves nothing is
    // assigned until every key has converted.
    EXPECT_EQ(c.app_id, "kept");
    EXPECT_EQ(c.channel_id, 2000u);
  }
  InstallConfig c;
  // The exact limits are accepted: the largest 64-bit unsigned, the smallest 32-bit signed and the
  // largest 32-bit unsigned.
  from_json(json::parse(R"({"channel_id":18446744073709551615,"client_type":-2147483648,"ctrl_code":4294967295})"), c);
  EXPECT_EQ(c.channel_id, 18446744073709551615u);
  // Written as -2147483647 - 1 because the literal 2147483648 does not fit an int.
  EXPECT_EQ(c.client_type, -2147483647 - 1);
  EXPECT_EQ(c.ctrl_code, 4294967295u);
  // A non-object input throws nothing and changes nothing, unlike a bad key in an object.
  from_json(json::array({1, 2}), c);  // not an object: nothing changes
  EXPECT_EQ(c.ctrl_code, 4294967295u);
}

// Merge walks the source object, recursing where both sides hold objects. A source value that is
// not an object overwrites, and a null target is replaced. An object aimed at a non-null,
// non-object target fails the merge, and so does a non-object at either top level. In the partial
// row the keys go in sorted order: app_id is merged, report_info fails, and z is never reached.
TEST(InstallSourceMerge, TableOfMerges) {
  struct Case {
    const char* target;
    const char* source;
    bool ok;
    const char* result;
  } cases[] = {
      {R"({"report_info":{"a":1}})", R"({"report_info":{"b":2}})", true, R"({"report_info":{"a":1,"b":2}})"},
      {R"({"a":{"b":{"c":1,"d":2}}})", R"({"a":{"b":{"d":3}}})", true, R"({"a":{"b":{"c":1,"d":3}}})"},
      {R"({"a":null})", R"({"a":{"x":1}})", true, R"({"a":{"x":1}})"},
      {"null", R"({"a":1})", true, R"({"a":1})"},
      {R"({"a":{"x":1}})", R"({"a":[1]})", true, R"({"a":[1]})"},  // a non-object replaces
      {R"({"a":1})", R"({"a":{"x":1}})", false, R"({"a":1})"},
      // Arrays where objects belong: members merged before the failure stay.
      {R"({"app_id":"old","report_info":[1]})", R"({"app_id":"new","report_info":{"b":2},"z":1})", false,
       R"({"app_id":"new","report_info":[1]})"},
      {R"({"a":1})", R"([1,2])", false, R"({"a":1})"},
      {R"([1])", R"({"a":1})", false, R"([1])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " <- " + c.source);
    json target = json::parse(c.target);
    EXPECT_EQ(install_source::Merge(target, json::parse(c.source)), c.ok);
    // Dump output is compact with keys sorted, which is why the expected strings list keys
    // alphabetically.
    EXPECT_EQ(install_source::Dump(target), c.result);
  }
}

// Unlike Dump output, the default text keeps its own key order, ending with show_tray_icon before
// ctrl_code, so its ends are compared as literal strings.
TEST(InstallSourceText, DefaultTextIsOneCompactObject) {
  const std::string_view text = install_source::DefaultText();
  const json j = json::parse(text);
  EXPECT_EQ(j["channel_id"], 2102000004u);
  EXPECT_EQ(j["display_name"], "墨帆星仓");
  EXPECT_EQ(text.find(' '), std::string_view::npos);
  EXPECT_EQ(text.find('\n'), std::string_view::npos);
  EXPECT_TRUE(text.starts_with(R"({"app_id":"","app_type":0,"channel_id":2102000004,)"));
  EXPECT_TRUE(text.ends_with(R"("show_tray_icon":1,"ctrl_code":0})"));
}

// The id is the file name without directory or extension, cut to at most 40 UTF-16 units and
// returned as UTF-8. With 39 'a's the emoji's surrogate pair would straddle the limit, so it is
// dropped whole. With 38 it fits exactly and only 'b' is cut. Each CJK character becomes three
// UTF-8 bytes.
TEST(InstallSourceText, SourceIdIsTheStemCutTo40Units) {
  struct Case {
    std::wstring path;
    std::string id;
  } cases[] = {
      {L"C:\\Downloads\\PlaynookSetup_123.exe", "PlaynookSetup_123"},
      {L"C:\\d\\" + std::wstring(50, L'a') + L".exe", std::string(40, 'a')},
      {L"C:\\d\\" + std::wstring(39, L'a') + L"\U0001F600b.exe", std::string(39, 'a')},  // pair not split
      {L"C:\\d\\" + std::wstring(38, L'a') + L"\U0001F600b.exe", std::string(38, 'a') + "\xF0\x9F\x98\x80"},
      {L"C:\\d\\\u58a8\u5e06.exe", "\xE5\xA2\xA8\xE5\xB8\x86"},
      {L"C:\\d\\noext", "noext"},
  };
  for (const Case& c : cases) EXPECT_EQ(install_source::SourceIdFromPath(c.path), c.id);
}

// Where the text comes from: the backend, else the embedded resource, else the built-in default.
TEST(ReadInstallConfig, BackendThenResourceThenDefault) {
  {
    // The backend answer is stored verbatim and asked for once. The id comes from the real running
    // executable, not from the argv[0] that Harness passes.
    Harness h(R"({"channel_id":55})");
    h.config->ReadInstallConfig();
    EXPECT_EQ(h.config->options().install_source_text, R"({"channel_id":55})");
    ASSERT_EQ(h.asked_ids.size(), 1u);
    EXPECT_EQ(h.asked_ids[0], install_source::SourceIdFromPath(platform::process::CurrentExePath()));
  }
  {
    // With no backend answer, these expected values come from the resource embedded in the test
    // binary.
    Harness h("");
    ASSERT_TRUE(h.config->InitInstallConfig());
    EXPECT_EQ(h.config->options().install_config.channel_id, 1000282146u);
    EXPECT_EQ(h.config->options().install_config.report_info, json({{"isPipelineParam", 1}}));
    EXPECT_EQ(h.config->options().install_config.create_start_menu_link, 0u);
    EXPECT_EQ(h.config->options().install_source_copy, h.config->options().install_source_text);
  }
  // Both override values in this loop lead to the built-in default and to the same log line.
  for (std::optional<std::string> resource : {std::optional<std::string>(), std::optional<std::string>("")}) {
    platform::resources::OverrideResourceForTesting(install_source::kResourceType, install_source::kResourceId,
                                                    resource);
    const std::size_t mark = test_log::Mark();
    Harness h("");
    h.config->ReadInstallConfig();
    EXPECT_EQ(h.config->options().install_source_text, install_source::DefaultText());
    EXPECT_TRUE(test_log::Logged(mark, "get install source from resource failed! use default"));
  }
  platform::resources::OverrideResourceForTesting(install_source::kResourceType, install_source::kResourceId,
                                       std::nullopt);
}

// One row drives a Harness and then checks the resulting record fields, the stored text, an
// expected log line and app_detail_wanted.
struct SourceCase {
  const char* name;
  std::string backend;
  std::vector<std::wstring> args;
  std::uint64_t channel_id;
  std::string app_id;
  std::optional<json> report_info;
  std::string text;     // the install-source text afterwards ("" = do not check)
  const char* logged;   // a log text that must appear (nullptr = none)
  bool app_detail_wanted = false;
};

TEST(InitInstallConfig, TableOfInstallSources) {
  // A 4 MiB string value must still convert (channel_id 8). Its stored text is not compared, and
  // the row's text is empty to say so.
  const std::string huge_value(4 * 1024 * 1024, 'x');
  // Failed parses store "null", the dump of the discarded document. A conversion failure keeps the
  // text as read, in its original key order. A broken source becomes null, so a --from-source
  // object simply replaces it. The 100000-level nesting is refused at parse time.
  // app_detail_wanted is true only in the rows whose --from-source text carries app_id.
  const SourceCase cases[] = {
      {"valid", R"({"channel_id":7,"app_id":"com.a","report_info":{"a":1},"extra_info":{"apk_channel":"c1"}})",
       {}, 7, "com.a", json{{"a", 1}},
       R"({"app_id":"com.a","channel_id":7,"extra_info":{"apk_channel":"c1"},"report_info":{"a":1}})", nullptr},
      {"broken json keeps the defaults", R"({"channel_id":7,)", {}, 2000, "", std::nullopt, "null",
       "parse install json failed: "},
      {"wrong type keeps the defaults and the read text", R"({"channel_id":"7","app_id":"com.a"})", {}, 2000, "",
       std::nullopt, R"({"channel_id":"7","app_id":"com.a"})", "json to struct error"},
      {"nested merge", R"({"report_info":{"a":1},"channel_id":3})", {L"--from-source", LR"({"report_info":{"b":2}})"},
       3, "", json{{"a", 1}, {"b", 2}}, R"({"channel_id":3,"report_info":{"a":1,"b":2}})", "from source cmd: "},
      {"from-source app id", R"({"app_id":"com.a"})", {L"--from-source", LR"({"app_id":"x"})"}, 2000, "x",
       std::nullopt, R"({"app_id":"x"})", nullptr, true},
      {"from-source array", R"({"channel_id":3})", {L"--from-source", L"[1,2]"}, 3, "", std::nullopt,
       R"({"channel_id":3})", "merge install json failed. raw: [1,2]"},
      {"from-source not json", R"({"channel_id":3})", {L"--from-source", L"{oops"}, 3, "", std::nullopt,
       R"({"channel_id":3})", "merge install json failed. raw: {oops"},
      {"from-source over broken source", R"(not json)", {L"--from-source", LR"({"channel_id":9})"}, 9, "",
       std::nullopt, R"({"channel_id":9})", nullptr},
      {"array where an object belongs", R"({"app_id":"a","report_info":[1]})",
       {L"--from-source", LR"({"app_id":"b","report_info":{"x":1}})"}, 2000, "b", json::array({1}),
       R"({"app_id":"b","report_info":[1]})", "merge install json failed", true},
      {"huge input", R"({"channel_id":8,"display_name":")" + huge_value + R"("})", {}, 8, "", std::nullopt, "",
       nullptr},
      {"too deep", std::string(100000, '[') + std::string(100000, ']'), {}, 2000, "", std::nullopt, "null",
       "parse install json failed: "},
  };
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = test_log::Mark();
    Harness h(c.backend, c.args);
    // InitInstallConfig reports success in every row, even when parsing or merging failed and the
    // defaults stayed.
    EXPECT_TRUE(h.config->InitInstallConfig());
    const InstallConfig& rec = h.config->options().install_config;
    EXPECT_EQ(rec.channel_id, c.channel_id);
    EXPECT_EQ(rec.app_id, c.app_id);
    EXPECT_EQ(rec.report_info, c.report_info);
    if (!c.text.empty()) {
      EXPECT_EQ(h.config->options().install_source_text, c.text);
    }
    // The copy must track the stored text in every outcome, including failures.
    EXPECT_EQ(h.config->options().install_source_copy, h.config->options().install_source_text);
    EXPECT_EQ(h.config->options().app_detail_wanted, c.app_detail_wanted);
    if (c.logged) {
      EXPECT_TRUE(test_log::Logged(mark, c.logged));
    }
    // The final text is logged on every path, including the failure rows.
    EXPECT_TRUE(test_log::Logged(mark, "install source after merge: "));
  }
}

// The pseudo-protocol value is emptied in the document, not searched for in the text: the
// same text elsewhere (here in report_info, and escaped) is left alone.
TEST(InitInstallConfig, PseudoProtocolIsRemovedFromTheDocumentOnly) {
  // The same URL appears both in report_info and as the pseudo-protocol value, so a text search
  // would blank both.
  const std::string url = "playnook://app/installAndNoticeDownloader?rid=r1&x=1";
  Harness h(R"({"report_info":{"u":")" + url + R"("},"client_pseudo_protocol":")" + url + R"("})");
  ASSERT_TRUE(h.config->InitInstallConfig());
  EXPECT_EQ(h.config->options().install_config.client_pseudo_protocol, url);
  const json stored = json::parse(h.config->options().install_source_text);
  // The record keeps the URL, while the stored text has only that one member emptied.
  EXPECT_EQ(stored["client_pseudo_protocol"], "");
  EXPECT_EQ(stored["report_info"]["u"], url);
  EXPECT_EQ(h.config->options().install_source_copy, h.config->options().install_source_text);

  Harness escaped(R"({"client_pseudo_protocol":"playnook:\/\/a\u0026b"})");
  ASSERT_TRUE(escaped.config->InitInstallConfig());
  EXPECT_EQ(escaped.config->options().install_config.client_pseudo_protocol, "playnook://a&b");
  EXPECT_EQ(json::parse(escaped.config->options().install_source_text)["client_pseudo_protocol"], "");
}

TEST(InitInstallConfig, CarouselAndFlagWord) {
  Harness h(R"({"carousel_image_url":["http://a/1.png","http://a/2.png"],"ctrl_code":9})");
  ASSERT_TRUE(h.config->InitInstallConfig());
  // Each URL becomes an entry that is not downloaded and has an empty local path.
  const std::vector<CarouselImage> images = h.config->session().GetCarouselImages();
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[1].url, "http://a/2.png");
  EXPECT_FALSE(images[0].downloaded);
  EXPECT_TRUE(images[0].local_path.empty());
  // ctrl_code becomes the options flag word, and HasFlag tests bits of it.
  EXPECT_EQ(h.config->options().flags, 9u);
  EXPECT_TRUE(h.config->options().HasFlag(kFlagCancelInstallOnQuit));
  EXPECT_TRUE(h.config->session().SetCarouselImageDownloaded(1, L"C:\\t\\2.png"));
  // Index 2 is past the two images, so it is refused.
  EXPECT_FALSE(h.config->session().SetCarouselImageDownloaded(2, L"C:\\t\\3.png"));
  EXPECT_TRUE(h.config->session().GetCarouselImages()[1].downloaded);
}

// --auto-continue-install takes the install source from the task, or gives up.
TEST(InitInstallConfig, AutoContinueTask) {
  // In these rows only tasks with count 1 or 2 resume. A missing task, or a count of 0 or 3,
  // aborts.
  struct Case {
    std::optional<GlobalConfigHooks::ContinueTask> task;
    bool resumed;
  } cases[] = {
      {std::nullopt, false},
      {GlobalConfigHooks::ContinueTask{3, R"({"channel_id":5})"}, false},
      {GlobalConfigHooks::ContinueTask{0, R"({"channel_id":5})"}, false},
      {GlobalConfigHooks::ContinueTask{1, R"({"channel_id":5})"}, true},
      {GlobalConfigHooks::ContinueTask{2, R"({"channel_id":5})"}, true},
  };
  for (const Case& c : cases) {
    // Every row runs with auto-continue on, so the backend must never be consulted.
    GlobalConfig config({L"Setup.exe", L"--auto-continue-install", L"1"});
    std::vector<std::string> events;
    std::vector<std::string> removed;
    bool backend_asked = false;
    GlobalConfigHooks hooks;
    hooks.request_install_source = [&](const std::string&) {
      backend_asked = true;
      return std::string();
    };
    hooks.read_continue_task = [&] { return c.task; };
    hooks.remove_continue_task = [&](const std::string& param, int count) {
      removed.push_back(param + "#" + std::to_string(count));
    };
    hooks.report_auto_continue = [&](int action, int result, const std::string& param, int count, int extra) {
      events.push_back(fmt::format("{} {} {} {} {}", action, result, param, count, extra));
    };
    // The hooks capture this iteration's locals by reference, so config must not outlive the loop
    // body, and it does not.
    config.SetHooksForTesting(hooks);
    const std::size_t mark = test_log::Mark();
    EXPECT_EQ(config.InitInstallConfig(), c.resumed);
    EXPECT_TRUE(config.options().app_detail_wanted);
    EXPECT_FALSE(backend_asked);
    if (c.resumed) {
      EXPECT_EQ(config.options().install_config.channel_id, 5u);
      EXPECT_EQ(config.options().continue_count, c.task->count);
      // On resume the task is removed exactly once, with its installer_param and count.
      EXPECT_EQ(removed, std::vector<std::string>{R"({"channel_id":5}#)" + std::to_string(c.task->count)});
      EXPECT_TRUE(events.empty());
    } else {
      EXPECT_EQ(config.options().install_config.channel_id, 2000u);
      EXPECT_EQ(config.options().install_source_text, "");
      EXPECT_TRUE(removed.empty());
      // An abort reports action 5 and result 0, with the task's param and count or, with no task,
      // an empty param and count 0. The empty param is why the expected string has a double space.
      const std::string expected =
          c.task ? fmt::format("5 0 {} {} 0", c.task->installer_param, c.task->count) : "5 0  0 0";
      EXPECT_EQ(events, std::vector<std::string>{expected});
      EXPECT_TRUE(test_log::Logged(mark, "auto continue install but not find task info. abort!!"));
    }
  }
}

}  // namespace
