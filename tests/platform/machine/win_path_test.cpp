/*
 * Table checks of the winpath helpers, which work on Windows path text alone without touching the
 * file system. They cover normalizing separators, the drive letter's case and dot segments;
 * splitting a path into drive, parent, name, stem and extension; splitting and joining components;
 * comparing paths; and recognising plain file names.
 */
#include "platform/machine/win_path.h"

#include <gtest/gtest.h>

namespace wp = platform::machine::winpath;

TEST(WinPath, NormalizeTable) {
  struct Case { const wchar_t* in; const wchar_t* out; } cases[] = {
      {L"C:\\a\\b", L"C:\\a\\b"},
      {L"c:/a//b/", L"C:\\a\\b"},
      {L"C:\\a\\.\\b\\..\\c", L"C:\\a\\c"},
      {L"C:\\..\\..\\a", L"C:\\a"},  // never above the drive root
      {L"\\\\?\\D:\\x\\y", L"D:\\x\\y"},
      {L"C:\\", L"C:\\"},
      {L"C:", L"C:"},
      {L"a\\..\\..\\b", L"..\\b"},
      {L"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(wp::Normalize(c.in), c.out) << "case " << (&c - cases);
}

TEST(WinPath, PartsTable) {
  // Only the last dot separates stem from extension, so x.tar.7z has stem x.tar. A leading dot
  // belongs to the name, so .hidden has no extension. C:rel carries a drive but is not absolute.
  struct Case {
    const wchar_t* in;
    wchar_t drive;
    bool absolute;
    const wchar_t* parent;
    const wchar_t* name;
    const wchar_t* stem;
    const wchar_t* ext;
  } cases[] = {
      {L"C:\\Program Files\\Morvane\\pkg.7z", L'C', true, L"C:\\Program Files\\Morvane", L"pkg.7z", L"pkg", L".7z"},
      {L"d:\\a", L'D', true, L"D:\\", L"a", L"a", L""},
      {L"C:\\", L'C', true, L"", L"", L"", L""},
      {L"C:rel", L'C', false, L"", L"rel", L"rel", L""},
      {L"\\\\?\\E:\\x.tar.7z", L'E', true, L"E:\\", L"x.tar.7z", L"x.tar", L".7z"},
      {L"relative\\.hidden", 0, false, L"relative", L".hidden", L".hidden", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    EXPECT_EQ(wp::DriveLetter(c.in), c.drive);
    EXPECT_EQ(wp::IsAbsolute(c.in), c.absolute);
    EXPECT_EQ(wp::Parent(c.in), c.parent);
    EXPECT_EQ(wp::FileName(c.in), c.name);
    EXPECT_EQ(wp::Stem(c.in), c.stem);
    EXPECT_EQ(wp::Extension(c.in), c.ext);
  }
}

TEST(WinPath, SplitJoinAndCompare) {
  // Empty components from doubled or trailing separators are dropped, and '/' counts as a
  // separator.
  EXPECT_EQ(wp::Split(L"C:\\a\\\\b/c\\"), (std::vector<std::wstring>{L"C:", L"a", L"b", L"c"}));
  // Join leaves exactly one separator between the parts, and an empty base yields the second part
  // unchanged.
  EXPECT_EQ(wp::Join(L"C:\\a\\", L"\\b"), L"C:\\a\\b");
  EXPECT_EQ(wp::Join(L"C:\\a", L"b"), L"C:\\a\\b");
  EXPECT_EQ(wp::Join(L"", L"b"), L"b");
  // SamePath ignores case, separator style and a trailing separator, and its case folding covers
  // letters beyond ASCII.
  EXPECT_TRUE(wp::SamePath(L"c:/PROGRAM files\\x\\", L"C:\\Program Files\\X"));
  EXPECT_TRUE(wp::SamePath(L"C:\\Ä", L"c:\\ä"));
  EXPECT_FALSE(wp::SamePath(L"C:\\a", L"D:\\a"));
}

// A plain name is a single non-empty component. It is not . or .., and contains no separator,
// drive colon or any of * ? " < > |.
TEST(WinPath, PlainFileNames) {
  struct Case {
    const char* name;
    bool plain;
  } cases[] = {
      {"com.star.png", true}, {"星之旅", true}, {"a b", true}, {".hidden", true},
      {"", false}, {".", false}, {"..", false}, {"a\\b", false}, {"a/b", false}, {"C:", false},
      {"a*", false}, {"a?", false}, {"\"a\"", false}, {"<a>", false}, {"a|b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wp::IsPlainFileName(c.name), c.plain) << "\"" << c.name << "\"";
}
