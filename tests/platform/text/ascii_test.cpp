/*
 * Table-driven checks of the ASCII no-case helpers. They fold only A–Z and a–z, an empty needle
 * matches any text, and UTF-8 bytes and the punctuation next to the letter ranges compare as
 * themselves. The wide overload of ContainsNoCaseAscii follows the same rules.
 */
#include "platform/text/ascii.h"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(AsciiNoCase, FoldsOnlyAsciiLetters) {
  struct Case {
    const char* a;
    const char* b;
    bool equal, starts, contains;  // a == b, a starts with b, a contains b (all without ASCII case)
  } cases[] = {
      {"Content-Range", "content-range", true, true, true},
      {"900150983CD24FB0", "900150983cd24fb0", true, true, true},
      {"Global\\name", "GLOBAL\\", false, true, true},
      {"x\\Local\\name", "local\\", false, false, true},
      {"PlaynookInstaller.exe", "Playnook.exe", false, false, false},
      {"anything", "", false, true, true},
      {"", "", true, true, true},
      {"short", "shorter", false, false, false},
      {"\xc3\x84", "\xc3\xa4", false, false, false},  // Ä and ä: not ASCII
      {"[@`{", "[@`{", true, true, true},           // the neighbours of A-Z and a-z stay themselves
      {"@", "`", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(EqualsNoCaseAscii(c.a, c.b), c.equal);
    EXPECT_EQ(StartsWithNoCaseAscii(c.a, c.b), c.starts);
    // Explicit string_view arguments pick the narrow overload, since a wstring_view overload also
    // exists.
    EXPECT_EQ(ContainsNoCaseAscii(std::string_view(c.a), std::string_view(c.b)), c.contains);
  }
  // Only ASCII letters are lowered. The two-byte UTF-8 sequence at the end is returned unchanged.
  EXPECT_EQ(AsciiToLower("Zuz-Access-KEY \xc3\x84"), "zuz-access-key \xc3\x84");
}

TEST(AsciiNoCase, WideTextFoldsOnlyAsciiLetters) {
  EXPECT_TRUE(ContainsNoCaseAscii(std::wstring_view(L"C:\\x\\PLAYNOOK.EXE"), L"Playnook.exe"));
  EXPECT_FALSE(ContainsNoCaseAscii(std::wstring_view(L"PlaynookInstaller.exe"), L"Playnook.exe"));
  EXPECT_TRUE(ContainsNoCaseAscii(std::wstring_view(L"anything"), L""));
  // Wide non-ASCII letters are not folded either.
  EXPECT_FALSE(ContainsNoCaseAscii(std::wstring_view(L"Ä"), L"ä"));
}

}  // namespace
}  // namespace platform::text
