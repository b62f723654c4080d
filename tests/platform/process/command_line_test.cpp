#include "platform/process/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::process {
namespace {

struct SplitCase {
  const wchar_t* text;
  std::vector<std::wstring> words;
};

// The CommandLineToArgvW rules for arguments after the program name.
TEST(SplitParametersTest, FollowsCommandLineToArgvRules) {
  const SplitCase cases[] = {
      {L"", {}},
      {L"  \t ", {}},
      {L"a b\tc", {L"a", L"b", L"c"}},
      {L"  lead  trail  ", {L"lead", L"trail"}},
      {L"\"a b\" c", {L"a b", L"c"}},
      {L"ab\"c d\"e", {L"abc de"}},
      {LR"(a\b\\c)", {LR"(a\b\\c)"}},               // backslashes before no quote are literal
      {LR"(a\)", {LR"(a\)"}},                        // unquoted trailing backslash
      {LR"(\"a)", {LR"("a)"}},                       // 1 backslash + quote: literal quote
      {LR"(a\\\"b)", {LR"(a\"b)"}},                  // 3 backslashes + quote
      {LR"("a\\" b)", {LR"(a\)", L"b"}},             // 2 backslashes + closing quote
      {LR"("a\\\\" b)", {LR"(a\\)", L"b"}},          // 4 backslashes + closing quote
      {LR"("C:\Program Files\x\\")", {LR"(C:\Program Files\x\)"}},
      {L"\"\"", {L""}},                              // empty word
      {L"\"\" \"\"", {L"", L""}},
      {L"a \"\" b", {L"a", L"", L"b"}},
      {L"\"a\"\"b\"", {L"a\"b"}},                    // "" inside quotes: literal quote
      {L"\"a\"\"b c\"", {L"a\"b", L"c"}},           // ... and the quoted part ends
      {L"\"\"\"\"", {L"\""}},                          // four quotes: one literal quote
      {L"\"unterminated quote", {L"unterminated quote"}},
      {L"\"中文 路径\" ñ", {L"中文 路径", L"ñ"}},
      {L"--url \"x?a=1&b=2\" ", {L"--url", L"x?a=1&b=2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitParameters(c.text), c.words) << "input: " << std::wstring(c.text).size();
  }
}

// Option lines as the command-line builder writes them: "--name" then the value as one
// quoted word (backslashes doubled where they precede a quote), each followed by a blank.
TEST(SplitParametersTest, ReadsBuiltOptionLines) {
  const SplitCase cases[] = {
      {L"--a \"1\" --b \"2\" ", {L"--a", L"1", L"--b", L"2"}},
      {L"--empty \"\" --x \"y\" ", {L"--empty", L"", L"--x", L"y"}},
      {LR"(--dir "D:\Games\Playnook\\" )", {L"--dir", LR"(D:\Games\Playnook\)"}},
      {LR"(--q "say \"hi\"" )", {L"--q", LR"(say "hi")"}},
      {LR"(--mix "a\\\"b" )", {L"--mix", LR"(a\"b)"}},
      {L"--name \"墨帆 玩舍\" ", {L"--name", L"墨帆 玩舍"}},
      // Doubling a backslash that precedes no quote does not survive: it arrives doubled.
      {LR"(--p "a\\b" )", {L"--p", LR"(a\\b)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitParameters(c.text), c.words);
}

TEST(SplitCommandLineTest, ProgramNameHasNoEscapes) {
  EXPECT_EQ(SplitCommandLine(LR"("C:\Program Files\a.exe" --x "1")"),
            (std::vector<std::wstring>{LR"(C:\Program Files\a.exe)", L"--x", L"1"}));
  EXPECT_EQ(SplitCommandLine(LR"(C:\dir\\a.exe b)"),
            (std::vector<std::wstring>{LR"(C:\dir\\a.exe)", L"b"}));
  EXPECT_EQ(SplitCommandLine(L"   "), std::vector<std::wstring>{});
  EXPECT_EQ(SplitCommandLine(L"\"no end"), std::vector<std::wstring>{L"no end"});
}

}  // namespace
}  // namespace platform::process
