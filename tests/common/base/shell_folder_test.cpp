/*
 * Tests shell folder lookups, their cache, path checks, directory creation and extraction of
 * resources to files, all inside a ScopedMachine. A test resolver hook can replace the folder
 * lookup and count its calls, and TearDown clears it. Resource bytes and file replace faults are
 * injected through platform test overrides, and each failure case is matched to a numeric error
 * code.
 */
#include "src/common/base/shell_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/files/replace_file.h"
#include "platform/machine/known_folders.h"
#include "platform/machine/machine.h"
#include "platform/resources/resources.h"
#include "tests/support/files.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/scoped_override.h"

namespace fs = std::filesystem;

namespace {

using test_support::ReadFile;

class ShellFolderTest : public ::testing::Test {
 protected:
  void TearDown() override { base::SetShellFolderResolverForTesting(nullptr); }
  test_support::ScopedMachine machine_;
};

TEST_F(ShellFolderTest, KnownFoldersResolveInsideTheMachine) {
  // Clearing the resolver uses the machine's own known folders. An id with no folder gives
  // nullopt, and the OrDefault form then returns the fallback.
  base::SetShellFolderResolverForTesting(nullptr);
  EXPECT_EQ(base::GetShellFolderPath(base::kCsidlAppData),
            platform::machine::GetKnownFolder(platform::machine::KnownFolder::kRoamingAppData, false));
  EXPECT_EQ(base::GetShellFolderPath(base::kCsidlProgramFiles), std::optional<std::wstring>(L"C:\\Program Files"));
  EXPECT_EQ(base::GetShellFolderPath(0x7f), std::nullopt);
  EXPECT_EQ(base::GetShellFolderPathOrDefault(0x7f, L"C:\\Fallback"), L"C:\\Fallback");
}

TEST_F(ShellFolderTest, CacheAsksOnceAndRetriesFailures) {
  std::atomic<int> calls{0};
  // The resolver counts every call, fails for id 1 and builds a path from any other id.
  base::SetShellFolderResolverForTesting([&](int csidl) -> std::optional<std::wstring> {
    ++calls;
    if (csidl == 1) return std::nullopt;
    return L"C:\\F" + std::to_wstring(csidl);
  });
  std::vector<std::thread> threads;
  // Eight threads race on the first lookup of 26. More than one may call the resolver, but each
  // must get the same path.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] { EXPECT_EQ(base::GetCachedShellFolderPath(26), L"C:\\F26"); });
  }
  for (auto& t : threads) t.join();
  const int after_race = calls.load();
  EXPECT_GE(after_race, 1);
  EXPECT_EQ(base::GetCachedShellFolderPath(26), L"C:\\F26");
  EXPECT_EQ(calls.load(), after_race);  // served from the cache

  // Failures are not cached, so each of the two lookups of 1 calls the resolver again and returns
  // an empty string.
  EXPECT_EQ(base::GetCachedShellFolderPath(1), L"");
  EXPECT_EQ(base::GetCachedShellFolderPath(1), L"");
  EXPECT_EQ(calls.load(), after_race + 2);  // a failure is asked again
  EXPECT_EQ(base::GetShellFolderPathOrDefault(1, L"C:\\D"), L"C:\\D");
}

TEST_F(ShellFolderTest, PathExistsAndCreateDirectoryIfMissing) {
  // Missing paths, the empty path and paths on an unmapped drive do not exist.
  EXPECT_FALSE(base::PathExists(L"C:\\A\\B"));
  EXPECT_FALSE(base::PathExists(L""));
  EXPECT_FALSE(base::PathExists(L"Q:\\unmapped"));
  // Missing parent folders are created along the way.
  EXPECT_TRUE(base::CreateDirectoryIfMissing(L"C:\\A\\B\\C"));
  EXPECT_TRUE(fs::is_directory(platform::machine::ToNativePath(L"C:\\A\\B\\C")));
  // A lower-case drive letter and forward slashes are accepted.
  EXPECT_TRUE(base::PathExists(L"c:/A/B"));
  EXPECT_TRUE(base::CreateDirectoryIfMissing(L"C:\\A\\B"));  // exists already
  std::ofstream(platform::machine::ToNativePath(L"C:\\A\\file.txt")) << "x";
  EXPECT_TRUE(base::PathExists(L"C:\\A\\file.txt"));          // a file counts
  // A file in the middle of the path makes creation fail.
  EXPECT_FALSE(base::CreateDirectoryIfMissing(L"C:\\A\\file.txt\\sub"));
}

TEST_F(ShellFolderTest, ExtractResourceToFile) {
  // TOOL holds 14 bytes with an embedded NUL, so the copy must not stop there. EMPTY has no bytes,
  // and GONE has no resource at all.
  platform::resources::OverrideResourceForTesting("BIN", "TOOL", std::string("tool-bytes\0end", 14));
  platform::resources::OverrideResourceForTesting("BIN", "EMPTY", std::string());
  platform::resources::OverrideResourceForTesting("BIN", "GONE", std::nullopt);
  const std::wstring target = L"C:\\Temp\\deep\\tool.dll";

  // Folder created first; an existing target is replaced.
  ASSERT_EQ(base::ExtractResourceToFile(base::CurrentModule(), L"TOOL", target, L"BIN"), 0u);
  EXPECT_EQ(ReadFile(platform::machine::ToNativePath(target)), std::string("tool-bytes\0end", 14));
  // The longer old content checks that the target is fully replaced, with no old bytes left at its
  // end.
  std::ofstream(platform::machine::ToNativePath(target), std::ios::trunc) << "old content that is longer";
  ASSERT_EQ(base::ExtractResourceToFile(base::CurrentModule(), L"TOOL", target, L"BIN"), 0u);
  EXPECT_EQ(ReadFile(platform::machine::ToNativePath(target)), std::string("tool-bytes\0end", 14));

  // A file renamed into place is extracted even when its folder's fsync fails after; a failed
  // rename leaves the old file and is a write fault.
  using platform::files::ReplaceStep;
  const auto fault_at = [](ReplaceStep step) {
    return [step](int error_number) { platform::files::SetReplaceFaultForTesting(step, error_number); };
  };
  std::ofstream(platform::machine::ToNativePath(target), std::ios::trunc) << "old";
  {
    // With the rename step failing with EIO, the result is 29 and the old file is kept.
    const test_support::ScopedOverride<int> fault(fault_at(ReplaceStep::kRename), EIO);
    EXPECT_EQ(base::ExtractResourceToFile(base::CurrentModule(), L"TOOL", target, L"BIN"), 29u);
    EXPECT_EQ(ReadFile(platform::machine::ToNativePath(target)), "old");
  }
  {
    // A failing folder sync after the rename still counts as extracted, with the new bytes in
    // place.
    const test_support::ScopedOverride<int> fault(fault_at(ReplaceStep::kFolderSync), EIO);
    EXPECT_EQ(base::ExtractResourceToFile(base::CurrentModule(), L"TOOL", target, L"BIN"), 0u);
    EXPECT_EQ(ReadFile(platform::machine::ToNativePath(target)), std::string("tool-bytes\0end", 14));
  }

  struct Case {
    const char* what;
    base::ModuleHandle module;
    std::wstring name, path, type;
    std::uint32_t code;
  };
  const std::wstring other = L"C:\\Temp\\other.dll";
  const Case cases[] = {
      {"missing resource", base::CurrentModule(), L"GONE", other, L"BIN", 1814},
      {"empty resource", base::CurrentModule(), L"EMPTY", other, L"BIN", 1812},
      {"no module", nullptr, L"TOOL", other, L"BIN", 87},
      {"no path", base::CurrentModule(), L"TOOL", L"", L"BIN", 87},
      {"no type", base::CurrentModule(), L"TOOL", other, L"", 87},
      {"target is a folder", base::CurrentModule(), L"TOOL", L"C:\\Temp\\deep", L"BIN", 5},
  };
  // No failure case may create a file at the other path.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(base::ExtractResourceToFile(c.module, c.name, c.path, c.type), c.code);
    EXPECT_FALSE(fs::exists(platform::machine::ToNativePath(other)));
  }
  // Nothing but the target is left in the folder.
  std::vector<std::string> names;
  // Only tool.dll may remain, so no temporary files are left behind, even after the faulted
  // attempts.
  for (auto& e : fs::directory_iterator(platform::machine::ToNativePath(L"C:\\Temp\\deep")))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"tool.dll"});
}

}  // namespace
