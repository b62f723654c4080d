/*
 * Runs the path helpers, the ini reader and writer, and the ini cache on a scoped test machine,
 * where drive letters map to folders under the machine's root and NativePath gives the host path.
 * Files are written by hand or with WriteProfileStrings, then read back with ReadProfileString or
 * as raw bytes. The cache reads each value once and keeps it, and Flush writes every kept value,
 * whether it was read or set, back to its file.
 */
#include "analytics_sdk/report/utils/ini_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "analytics_sdk/report/utils/ini_cache.h"
#include "analytics_sdk/report/utils/path_util.h"
#include "tests/analytics_sdk/report/sdk_test_support.h"
#include "tests/support/files.h"
#include "tests/support/scoped_machine.h"

namespace Vintor::utils {
namespace {

// Normalizing turns slashes into backslashes and folds doubled separators while keeping a trailing
// one. AppendBackslash adds a separator only when it is missing, so an empty path becomes a single
// backslash.
TEST(PathUtilTest, NormalizeAndAppend) {
  struct Case {
    std::wstring in, normalized, appended;
  } cases[] = {{L"C://a//b/", L"C:\\a\\b\\", L"C:\\a\\b\\"}, {L"C:\\x", L"C:\\x", L"C:\\x\\"}, {L"", L"", L"\\"}};
  for (const auto& c : cases) {
    std::wstring p = c.in;
    NormalizePath(p);
    EXPECT_EQ(p, c.normalized);
    p = c.in;
    AppendBackslash(p);
    EXPECT_EQ(p, c.appended);
  }
}

TEST(PathUtilTest, CreateDirectoryTree) {
  test_support::ScopedMachine machine;
  // An empty path, a share path beginning with two backslashes and a path with no backslash are
  // all refused.
  EXPECT_FALSE(CreateDirectoryTree(L""));
  EXPECT_FALSE(CreateDirectoryTree(L"\\\\server\\share\\x"));
  EXPECT_FALSE(CreateDirectoryTree(L"nobackslash"));
  // Mixed separators are accepted, and every missing level of the tree is made.
  ASSERT_TRUE(CreateDirectoryTree(L"C:\\one\\two/three"));
  EXPECT_TRUE(IsDirectoryExist(L"C:\\one\\two\\three\\"));
  // A bare drive counts as an existing directory, with or without its backslash.
  EXPECT_TRUE(IsDirectoryExist(L"C:"));
  EXPECT_TRUE(IsDirectoryExist(L"C:\\"));
  EXPECT_FALSE(IsDirectoryExist(L"C:\\missing"));
  // Only the folders above the file are made; the file itself is not created.
  ASSERT_TRUE(CreateParentDirectory(L"C:\\p\\q\\file.ini"));
  EXPECT_TRUE(IsDirectoryExist(L"C:\\p\\q"));
  EXPECT_FALSE(GetAppDataFolder().empty());
  EXPECT_TRUE(IsDirectoryExist(GetAppDataFolder()));
}

TEST(IniFileTest, ReadWriteKeepsOtherLines) {
  test_support::ScopedMachine machine;
  const std::wstring file = L"C:\\cfg\\a.ini";
  ASSERT_TRUE(CreateParentDirectory(file));
  {
    std::ofstream out(NativePath(file), std::ios::binary);
    // Names here differ in case from the lookups below, and the value has spaces around it that
    // the reader trims, so "Timestamp = 12 " reads as 12.
    out << "; comment\r\n[Other]\r\nlogid=7\r\n[seq_time]\r\nTimestamp = 12 \r\n";
  }
  EXPECT_EQ(ReadProfileString(file, L"SEQ_TIME", L"timestamp", L"0"), L"12");
  EXPECT_EQ(ReadProfileString(file, L"seq_time", L"missing", L"0"), L"0");
  EXPECT_EQ(ReadProfileString(L"C:\\cfg\\none.ini", L"s", L"k", L"d"), L"d");

  // One call updates an existing key, adds a new section, and adds a key to a section matched
  // regardless of case, while the comment and the logid line are kept.
  ASSERT_TRUE(WriteProfileStrings(file, {{L"seq_time", L"timestamp", L"13"}, {L"New", L"k", L"v"}, {L"other", L"x", L"1"}}));
  EXPECT_EQ(ReadProfileString(file, L"seq_time", L"timestamp", L""), L"13");
  EXPECT_EQ(ReadProfileString(file, L"new", L"K", L""), L"v");
  EXPECT_EQ(ReadProfileString(file, L"Other", L"logid", L""), L"7");
  EXPECT_EQ(ReadProfileString(file, L"Other", L"x", L""), L"1");
  std::string text = test_support::ReadFile(NativePath(file).string());
  // rfind at position 0 checks that the file still begins with the comment.
  EXPECT_EQ(text.rfind("; comment\r\n", 0), 0u);
}

TEST(IniFileTest, AGoneDriveIsNotMadeAgainAndShorterTextCutsTheFile) {
  test_support::ScopedMachine machine;
  // Removing the drive's folder makes D: absent; the write must then fail without creating that
  // drive again.
  std::filesystem::remove_all(machine.root() / "drive_d");
  EXPECT_FALSE(WriteProfileStrings(L"D:\\Morvane\\a.ini", {{L"s", L"k", L"v"}}));
  EXPECT_FALSE(std::filesystem::exists(machine.root() / "drive_d"));

  const std::wstring file = L"C:\\Morvane\\b.ini";  // its folder is made on a drive that is there
  ASSERT_TRUE(WriteProfileStrings(file, {{L"s", L"long_key_name", L"long value"}}));
  // The second, shorter write must cut the file so that no tail of the longer text remains, and
  // the whole file is compared byte for byte.
  ASSERT_TRUE(WriteProfileStrings(file, {{L"s", L"long_key_name", L"1"}}));
  EXPECT_EQ(test_support::ReadFile(NativePath(file).string()), "[s]\r\nlong_key_name=1\r\n");
}

TEST(IniCacheTest, ReadsOnceAndFlushesEverything) {
  test_support::ScopedMachine machine;
  // The cache is a process-wide singleton, so it is cleared at the start and at the end to leave
  // no entries for other tests.
  auto& cache = IniCache::GetInstance();
  cache.ClearForTesting();
  const std::wstring file = L"C:\\cache\\b.ini";
  ASSERT_TRUE(WriteProfileString(file, L"s", L"k", L"first"));
  EXPECT_EQ(cache.GetValue(file, L"s", L"k", L"0"), L"first");
  ASSERT_TRUE(WriteProfileString(file, L"s", L"k", L"changed elsewhere"));
  EXPECT_EQ(cache.GetValue(file, L"s", L"k", L"0"), L"first") << "a cached value is not read again";
  cache.SetValue(file, L"s", L"n", L"2");
  // A missing key comes back as the default and is kept, which is why Flush writes it out later.
  EXPECT_EQ(cache.GetValue(file, L"t", L"missing", L"0"), L"0");
  // Read into a buffer of 259 characters: at most 258 and the terminating zero.
  ASSERT_TRUE(WriteProfileString(file, L"s", L"long", std::wstring(300, L'v')));
  EXPECT_EQ(cache.GetValue(file, L"s", L"long", L"0"), std::wstring(258, L'v'));
  cache.Flush();
  // Flush writes the cached "first" over the "changed elsewhere" now in the file.
  EXPECT_EQ(ReadProfileString(file, L"s", L"k", L""), L"first");
  EXPECT_EQ(ReadProfileString(file, L"s", L"n", L""), L"2");
  EXPECT_EQ(ReadProfileString(file, L"t", L"missing", L""), L"0") << "values only read are written back too";
  cache.ClearForTesting();
}

}  // namespace
}  // namespace Vintor::utils
