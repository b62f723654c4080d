/*
 * Tests OptionParser on wide-character command lines, where options are registered by name and
 * type and the first entry of the argument vector is the program path. Parse reads the vector,
 * records one error text per argument it cannot use, and stores only values that convert cleanly
 * to the registered type. The typed getters then return those values or nullopt. A table-driven
 * test runs each command line through a fresh parser, and smaller tests cover reads under the
 * wrong type, reparsing, the wording of errors and the real process arguments.
 */
#include "platform/cmdline/option_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::cmdline {
namespace {

// Registers the two int, one uint64 and two wide-string options used by every test; "from-source"
// is registered but no test reads it back.
OptionParser MakeParser() {
  OptionParser p;
  p.AddInt("mode");
  p.AddInt("client-type");
  p.AddUint64("force-channel");
  p.AddWString("app-id");
  p.AddWString("from-source");
  return p;
}

// Puts a program name first because Parse takes the whole vector, and the "absent" case expects
// that entry not to count as a stray argument; e.g. Argv({L"--mode"}) gives {L"Setup.exe",
// L"--mode"}.
std::vector<std::wstring> Argv(std::initializer_list<const wchar_t*> args) {
  std::vector<std::wstring> v{L"Setup.exe"};
  for (const wchar_t* a : args) v.emplace_back(a);
  return v;
}

// An empty optional means the getter must return nullopt; errors is the expected size of Errors(),
// and Parse must return true only when it is zero.
struct Expect {
  std::optional<int> mode;
  std::optional<int> client_type;
  std::optional<std::uint64_t> force_channel;
  std::optional<std::wstring> app_id;
  std::size_t errors = 0;
};

struct Case {
  const char* name;
  std::vector<std::wstring> argv;
  Expect expect;
};

TEST(OptionParser, TableOfCommandLines) {
  // In "repeated", mode is set to 1 and then 2, and the unreadable "x" adds one error but leaves 2
  // in place. The smallest int is written as -2147483647 - 1 so that each literal fits in int.
  const Case cases[] = {
      {"absent", Argv({}), {}},
      {"valid blank form",
       Argv({L"--mode", L"2", L"--force-channel", L"123", L"--app-id", L"com.x.y"}),
       {2, std::nullopt, 123u, L"com.x.y", 0}},
      {"valid equals form", Argv({L"--mode=2", L"--app-id=a=b", L"--force-channel=7"}),
       {2, std::nullopt, 7u, L"a=b", 0}},
      {"negative int", Argv({L"--client-type", L"-1"}), {std::nullopt, -1, std::nullopt, std::nullopt, 0}},
      {"int limits", Argv({L"--mode", L"2147483647", L"--client-type", L"-2147483648"}),
       {2147483647, -2147483647 - 1, std::nullopt, std::nullopt, 0}},
      {"non-numeric int is unset, the rest still read",
       Argv({L"--client-type", L"abc", L"--mode", L"1"}), {1, std::nullopt, std::nullopt, std::nullopt, 1}},
      {"trailing junk", Argv({L"--mode", L"12x", L"--client-type", L" 3"}), {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 2}},
      {"empty value", Argv({L"--mode="}), {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1}},
      {"int out of range", Argv({L"--mode", L"2147483648", L"--client-type", L"-2147483649"}),
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 2}},
      {"u64 max", Argv({L"--force-channel", L"18446744073709551615"}),
       {std::nullopt, std::nullopt, 18446744073709551615u, std::nullopt, 0}},
      {"u64 out of range", Argv({L"--force-channel", L"18446744073709551616"}), {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1}},
      {"u64 negative", Argv({L"--force-channel", L"-1"}), {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1}},
      {"repeated: last readable value counts", Argv({L"--mode", L"1", L"--mode", L"2", L"--mode", L"x"}),
       {2, std::nullopt, std::nullopt, std::nullopt, 1}},
      {"unknown options are skipped with their value",
       Argv({L"--unknown", L"5", L"--mode", L"3", L"--flag", L"--app-id", L"z"}), {3, std::nullopt, std::nullopt, L"z", 2}},
      {"option without a value", Argv({L"--mode", L"--client-type", L"4", L"--app-id"}),
       {std::nullopt, 4, std::nullopt, std::nullopt, 2}},
      {"stray positional argument", Argv({L"stray", L"--mode", L"5", L"-x"}), {5, std::nullopt, std::nullopt, std::nullopt, 2}},
      {"wide-string value may look like an unregistered option", Argv({L"--app-id", L"--odd"}),
       {std::nullopt, std::nullopt, std::nullopt, L"--odd", 0}},
      {"non-ASCII wide string", Argv({L"--app-id", L"\u58a8\u5e06"}), {std::nullopt, std::nullopt, std::nullopt, L"\u58a8\u5e06", 0}},
      {"names are case-sensitive", Argv({L"--Mode", L"1"}), {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1}},
  };
  // Each case gets a new parser, so values and errors from one case cannot carry into the next;
  // SCOPED_TRACE adds the case name to any failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OptionParser p = MakeParser();
    EXPECT_EQ(p.Parse(c.argv), c.expect.errors == 0);
    EXPECT_EQ(p.Errors().size(), c.expect.errors);
    EXPECT_EQ(p.GetInt("mode"), c.expect.mode);
    // Exist must report that mode is present exactly when a readable value was stored, not merely
    // when "--mode" appeared.
    EXPECT_EQ(p.Exist("mode"), c.expect.mode.has_value());
    EXPECT_EQ(p.GetInt("client-type"), c.expect.client_type);
    EXPECT_EQ(p.GetUint64("force-channel"), c.expect.force_channel);
    EXPECT_EQ(p.GetWString("app-id"), c.expect.app_id);
  }
}

// A getter returns nullopt when the name was registered under another type or was never
// registered, even though a value was parsed for it.
TEST(OptionParser, ReadsBackOnlyByTheRegisteredType) {
  OptionParser p = MakeParser();
  ASSERT_TRUE(p.Parse(Argv({L"--mode", L"1", L"--force-channel", L"9", L"--app-id", L"5"})));
  EXPECT_EQ(p.GetUint64("mode"), std::nullopt);
  EXPECT_EQ(p.GetWString("mode"), std::nullopt);
  EXPECT_EQ(p.GetInt("force-channel"), std::nullopt);
  EXPECT_EQ(p.GetInt("app-id"), std::nullopt);
  EXPECT_EQ(p.GetInt("not-registered"), std::nullopt);
  EXPECT_FALSE(p.Exist("not-registered"));
}

// The second Parse must drop both the value and the error left by the first call.
TEST(OptionParser, ParseStartsAfresh) {
  OptionParser p = MakeParser();
  EXPECT_FALSE(p.Parse(Argv({L"--mode", L"1", L"--bogus"})));
  EXPECT_TRUE(p.Parse(Argv({L"--client-type", L"2"})));
  EXPECT_FALSE(p.Exist("mode"));
  EXPECT_TRUE(p.Errors().empty());
  EXPECT_EQ(p.GetInt("client-type"), 2);
}

// Errors are expected in argument order, so the bad mode value comes before the unknown option.
TEST(OptionParser, ErrorTextsNameTheOption) {
  OptionParser p = MakeParser();
  p.Parse(Argv({L"--mode", L"abc", L"--nope", L"1"}));
  ASSERT_EQ(p.Errors().size(), 2u);
  EXPECT_NE(p.Errors()[0].find("mode"), std::string::npos);
  EXPECT_NE(p.Errors()[1].find("nope"), std::string::npos);
}

// CurrentProcessArguments reads this process's own command line, so its first entry is the path of
// the running test binary.
TEST(OptionParser, CurrentProcessArgumentsStartWithTheProgram) {
  const std::vector<std::wstring> args = CurrentProcessArguments();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find(L"option_parser_test"), std::wstring::npos);
}

}  // namespace
}  // namespace platform::cmdline
