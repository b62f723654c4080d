/*
 * Checks the path helpers: file name and stem splitting with either slash, and the running
 * binary's own name, stem and folder, both natively and as Windows paths once drive C is mapped.
 * It also checks that new GUID strings are well formed and unique.
 */
#include "src/common/base/exe_path.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/text/text.h"
#include "src/common/base/guid.h"
#include "tests/support/scoped_machine.h"

namespace base {
namespace {

TEST(ExePathTest, NameAndStemRules) {
  EXPECT_EQ(FileNameOfPath(L"C:\\a\\setup.new.exe"), L"setup.new.exe");
  EXPECT_EQ(FileNameOfPath(L"C:/a/b/setup.exe"), L"setup.exe");
  EXPECT_EQ(FileNameOfPath(L"plain"), L"plain");
  EXPECT_EQ(StemOfFileName(L"setup.new.exe"), L"setup.new");
  EXPECT_EQ(StemOfFileName(L"noext"), L"noext");
  // The stem ends at the last dot, so a name that is only an extension has an empty stem.
  EXPECT_EQ(StemOfFileName(L".exe"), L"");
}

TEST(ExePathTest, OwnExecutable) {
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(GetExeFileName(), platform::text::Utf8ToWide(self.filename().string()));
  EXPECT_EQ(GetCachedExePath(), GetExePath());
  EXPECT_EQ(GetExeStem(), platform::text::Utf8ToWide(self.stem().string()));
  // The test binary is linked statically with this code: its folder is the module folder.
  EXPECT_EQ(GetCurrentModuleDir(), platform::text::Utf8ToWide(self.parent_path().string()));
  // Mapping C to the binary's folder makes the same files appear under C:\, so the module folder
  // and exe path switch to that form.
  test_support::ScopedMachine mapped("C=" + self.parent_path().string());
  EXPECT_EQ(GetCurrentModuleDir(), L"C:\\");
  EXPECT_EQ(GetExePath(), L"C:\\" + platform::text::Utf8ToWide(self.filename().string()));
}

TEST(GuidTest, NewGuidStringsAreUpperCaseAndDistinct) {
  // The fixed 4 and the 8, 9, A or B lead digit are the version-4 random UUID markers.
  const std::wregex form(L"[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string g = NewGuidString();
    ASSERT_EQ(g.size(), 36u);
    EXPECT_TRUE(std::regex_match(platform::text::Utf8ToWide(g), form)) << g;
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace base
