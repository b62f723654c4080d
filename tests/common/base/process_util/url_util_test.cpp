/*
 * Tests ParseUrlQuery, which splits a URL into the text before its last '?' and a map of
 * name=value pairs. It is checked on fixed cases, on seeded random texts compared with two
 * std::regex searches, and on megabyte input. The file also checks the registry keys
 * RegisterUrlProtocol writes.
 */
#include "src/common/base/url_util.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "src/common/base/registry_util.h"
#include "tests/support/scoped_machine.h"

namespace base {
namespace {

using Params = std::unordered_map<std::string, std::string>;

// Later duplicates win, so a=3. Values stay percent-encoded, and '#' is ordinary text. Without a
// '?' the base is empty, but pairs are still found anywhere. In "a=b=c&=d&e" the value runs to the
// next '&', "=d" has no name and "e" has no '='.
TEST(ParseUrlQueryTest, BaseAndPairs) {
  struct Case {
    std::string url, base;
    Params params;
  } cases[] = {
      {"scheme://x/y?a=1&b=2&a=3", "scheme://x/y", {{"a", "3"}, {"b", "2"}}},
      {"no/query/a=1&b=", "", {{"no/query/a", "1"}, {"b", ""}}},
      {"Playnook://client/open?source=installer&report_info=%7B%22k%22%3A1%7D",
       "Playnook://client/open",
       {{"source", "installer"}, {"report_info", "%7B%22k%22%3A1%7D"}}},
      {"http://h/p?x=1?y=2", "http://h/p?x=1", {{"x", "1"}, {"y", "2"}}},
      {"?a=1", "", {{"a", "1"}}},
      {"a=b=c&=d&e", "", {{"a", "b=c"}}},
      {"k=v#frag&z=9", "", {{"k", "v#frag"}, {"z", "9"}}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    UrlQuery q = ParseUrlQuery(c.url);
    EXPECT_EQ(q.base, c.base) << c.url;
    EXPECT_EQ(q.params, c.params) << c.url;
  }
}

// The two searches the parser stands in for, run with std::regex on short texts.
UrlQuery RegexParse(const std::string& url) {
  // The greedy .+ backtracks to the last '?', which makes that the end of the base. A pair is a
  // name without '?', '&' or '=', then '=', then a value up to the next '?' or '&'.
  static const std::regex base_re("(.+)\\?");
  static const std::regex pair_re("([^?&=]+)=([^?&]*)");
  UrlQuery q;
  std::smatch m;
  if (std::regex_search(url, m, base_re)) q.base = m[1];
  std::string rest = url;
  while (std::regex_search(rest, m, pair_re)) {
    q.params[m[1]] = m[2];
    // The search resumes after each match, so pairs never overlap.
    rest = m.suffix();
  }
  return q;
}

TEST(ParseUrlQueryTest, AgreesWithTheRegularExpressions) {
  std::mt19937 gen(11);
  // The alphabet mixes every separator with a newline and letters. The fixed seed keeps all 3000
  // texts the same on every run.
  const char alphabet[] = {'a', 'b', '?', '&', '=', '/', ':', '\n', 'c'};
  for (int i = 0; i < 3000; ++i) {
    std::string url;
    int n = static_cast<int>(gen() % 16);
    for (int k = 0; k < n; ++k) url.push_back(alphabet[gen() % sizeof(alphabet)]);
    UrlQuery want = RegexParse(url), got = ParseUrlQuery(url);
    EXPECT_EQ(got.base, want.base) << url;
    EXPECT_EQ(got.params, want.params) << url;
  }
}

TEST(ParseUrlQueryTest, MegabyteUrlDoesNotCrash) {
  // A 1 MiB value must come back whole, and the pair after it must still be found.
  std::string url = "Playnook://client/open?report_info=" + std::string(1 << 20, 'x') + "&a=1";
  UrlQuery q = ParseUrlQuery(url);
  EXPECT_EQ(q.base, "Playnook://client/open");
  EXPECT_EQ(q.params.at("report_info").size(), 1u << 20);
  EXPECT_EQ(q.params.at("a"), "1");
  std::string pairs;
  // There are 100000 pairs but only 10 distinct names, so repeats overwrite and leave 10 entries.
  for (int i = 0; i < 100000; ++i) pairs += "k" + std::to_string(i % 10) + "=v&";
  EXPECT_EQ(ParseUrlQuery(pairs).params.size(), 10u);
}

TEST(RegisterUrlProtocolTest, WritesTheSchemeKeys) {
  test_support::ScopedMachine machine;
  const std::wstring exe = L"D:\\Playnook\\Application\\PlaynookLauncher.exe";
  // The default value holds the description, "URL Protocol" holds the exe, and DefaultIcon holds
  // exe,1. The open command quotes both the exe and %1. Reading it back through a lower-case
  // scheme shows that key lookup ignores case.
  ASSERT_TRUE(RegisterUrlProtocol(L"Playnook", L"Cobblet class", exe));
  EXPECT_EQ(RegReadString(kHkeyClassesRoot, L"Playnook", L"", L"?"), L"Cobblet class");
  EXPECT_EQ(RegReadString(kHkeyClassesRoot, L"Playnook", L"URL Protocol", L"?"), exe);
  EXPECT_EQ(RegReadString(kHkeyClassesRoot, L"Playnook\\DefaultIcon", L"", L"?"), exe + L",1");
  EXPECT_EQ(RegReadString(kHkeyClassesRoot, L"playnook\\shell\\open\\command", L"", L"?"), L"\"" + exe + L"\" \"%1\"");
}

}  // namespace
}  // namespace base
