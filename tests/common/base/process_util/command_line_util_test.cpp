/*
 * Tests the command-line helpers: version comparison, string splitting, unsigned parsing,
 * replace-all, and the quoting BuildCommandLine applies to each option value. Most tests are case
 * tables checked with EXPECT_EQ. The round-trip test builds one line from fixed and seeded random
 * values and splits it back with the platform splitter, so quoting and splitting must stay exact
 * inverses.
 */
#include "src/common/base/command_line_util.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/process/command_line.h"
#include "platform/text/text.h"

namespace base {
namespace {

// Each pair is checked in both orders. The table shows that missing trailing parts count as 0, so
// "1.2" equals "1.2.0". A part that parses as no number, such as "a", "-1", an empty part or a
// 20-digit part, ranks below 0. Leading blanks and trailing letters in a part are ignored.
TEST(CompareVersionTest, EveryPartCountsInBothOrders) {
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    int want;
  } cases[] = {
      {L"1.10", L"1.9", 1},        {L"1.2", L"1.2.5", -1},   {L"1.2", L"1.3", -1},
      {L"2.x", L"1.5", 1},         {L"1.a", L"1.0", -1},     {L"1.2", L"1.2.0", 0},
      {L"3.0", L"3.0.91.0", -1},   {L"1.0.0.0", L"1", 0},    {L"", L"", 0},
      {L"", L"0.1", -1},           {L"10.0.22000", L"10.0.19045", 1},
      {L"1.-1", L"1.0", -1},       // a negative part is no number, not 2^64-1
      {L"1.99999999999999999999", L"1.0", -1},  // out of range: no number
      {L"1. 2", L"1.2", 0},        {L"1.2beta", L"1.2", 0},  {L"1..2", L"1.0.2", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersion(c.a, c.b), c.want) << platform::text::WideToUtf8(c.a) << " vs " << platform::text::WideToUtf8(c.b);
    // Swapping the arguments must flip the sign, and 0 must stay 0 for equal versions.
    EXPECT_EQ(CompareVersion(c.b, c.a), -c.want) << platform::text::WideToUtf8(c.b) << " vs " << platform::text::WideToUtf8(c.a);
  }
}

TEST(CompareVersionTest, SplitAndParseParts) {
  // An empty input yields no parts, but empty pieces between or after separators are kept, so
  // "a..b." gives four parts.
  EXPECT_EQ(SplitString(L"", L"."), std::vector<std::wstring>{});
  EXPECT_EQ(SplitString(L"a..b.", L"."), (std::vector<std::wstring>{L"a", L"", L"b", L""}));
  // A multi-character separator is matched as a whole.
  EXPECT_EQ(SplitString(L"a--b", L"--"), (std::vector<std::wstring>{L"a", L"b"}));
  // An empty separator leaves the text as one part.
  EXPECT_EQ(SplitString(L"ab", L""), std::vector<std::wstring>{L"ab"});
  EXPECT_EQ(ParseUInt(L"42"), 42u);
  // Leading blanks and a plus sign are skipped, and digits are read up to the first non-digit,
  // giving 7.
  EXPECT_EQ(ParseUInt(L"  +7x"), 7u);
  EXPECT_EQ(ParseUInt(L"18446744073709551615"), UINT64_MAX);
  // One past UINT64_MAX gives nullopt instead of wrapping around.
  EXPECT_EQ(ParseUInt(L"18446744073709551616"), std::nullopt);
  EXPECT_EQ(ParseUInt(L"-1"), std::nullopt);
  EXPECT_EQ(ParseUInt(L""), std::nullopt);
  EXPECT_EQ(ParseUInt(L"x1"), std::nullopt);
}

TEST(ReplaceAllTest, NeverSearchesInsertedText) {
  // Scanning resumes after each inserted "aa", so the result is three doubled letters rather than
  // an endless loop.
  EXPECT_EQ(ReplaceAll(std::string("aaa"), std::string("a"), std::string("aa")), "aaaaaa");
  EXPECT_EQ(ReplaceAll("a.b.c", ".", "::"), "a::b::c");
  // An empty search text leaves the input unchanged.
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
  EXPECT_EQ(ReplaceAll(std::wstring(L"墨帆墨"), std::wstring(L"墨"), std::wstring(L"")), L"帆");
  // The inserted "%1%1" is not searched again, so each "%1" is doubled exactly once.
  EXPECT_EQ(ReplaceAll(L"%1 %1", L"%1", L"%1%1"), L"%1%1 %1%1");
}

TEST(QuoteArgTest, WordsAndOptionLines) {
  // Every value is wrapped in double quotes and followed by one space, so an empty value still
  // becomes a distinct "" word.
  EXPECT_EQ(QuoteArg(""), L"\"\" ");
  EXPECT_EQ(QuoteArg("plain"), L"\"plain\" ");
  EXPECT_EQ(QuoteArg("say \"hi\""), LR"("say \"hi\"" )");
  EXPECT_EQ(QuoteArg(R"(a\"b)"), LR"("a\\\"b" )");     // a backslash before a quote is doubled
  EXPECT_EQ(QuoteArg(R"(D:\Games\)"), LR"("D:\Games\\" )");  // ... so is one before the closing quote
  // Backslashes that are neither before a quote nor at the end stay single.
  EXPECT_EQ(QuoteArg(R"(C:\Program Files\x)"), LR"("C:\Program Files\x" )");
  EXPECT_EQ(QuoteArg("墨帆"), L"\"墨帆\" ");
  // Options come out ordered by name, each as --name and then its quoted value.
  EXPECT_EQ(BuildCommandLine({{"b", "2"}, {"a", "1"}}), L"--a \"1\" --b \"2\" ");
  EXPECT_EQ(BuildCommandLine({}), L"");
  // The wide form doubles a trailing backslash in the same way.
  EXPECT_EQ(BuildCommandLineW({{L"dir", L"D:\\x y\\"}}), L"--dir \"D:\\x y\\\\\" ");
}

// Whatever the values, the receiving program reads back exactly the names and values.
TEST(QuoteArgTest, RoundTripsThroughTheSplitter) {
  // The fixed values cover quotes, runs of backslashes, blanks, tabs, non-ASCII text and shell
  // characters, which must all come back literally.
  std::map<std::string, std::string> options = {
      {"empty", ""},
      {"quotes", "\"\"\""},
      {"slashes", "\\\\a\\b\\"},
      {"mixed", "a\\\"b\\\\\"c \" d\\"},
      {"blank", "  two  blanks  "},
      {"tab", "a\tb"},
      {"unicode", "墨帆玩舍-畅玩手机游戏 ñ 🎮"},
      {"shell", "; rm -rf / && $(x) `y` | z > w"},
  };
  // The fixed seed gives the same 200 values on every run, so a failure can be reproduced.
  std::mt19937 gen(7);
  // Backslash and quote appear twice each, which makes runs of them, the hard case for quoting,
  // more likely.
  const char alphabet[] = {'a', '\\', '"', ' ', '\t', 'Z', '\\', '"'};
  for (int i = 0; i < 200; ++i) {
    std::string v;
    int n = static_cast<int>(gen() % 12);
    for (int k = 0; k < n; ++k) v.push_back(alphabet[gen() % sizeof(alphabet)]);
    options["r" + std::to_string(i)] = v;
  }
  std::vector<std::wstring> words = platform::process::SplitParameters(BuildCommandLine(options));
  // Each option must split into exactly two words. A merged or extra word fails here, before the
  // indexed reads below go out of step.
  ASSERT_EQ(words.size(), options.size() * 2);
  size_t i = 0;
  // std::map iterates in name order, the same order the command line is written in, so one running
  // index walks both.
  for (const auto& [name, value] : options) {
    EXPECT_EQ(words[i++], L"--" + platform::text::Utf8ToWide(name));
    EXPECT_EQ(words[i++], platform::text::Utf8ToWide(value)) << name;
  }
}

}  // namespace
}  // namespace base
