/*
 * Checks GetFileVersionString through Windows paths on a scoped machine: a copied versioned peer
 * yields its version text with its suffix, while a probe binary without version data and a missing
 * file both yield an empty string.
 */
#include "src/common/base/version_query.h"

#include <gtest/gtest.h>

#include "platform/machine/machine.h"
#include "tests/peers/process_probe/probe_client.h"
#include "tests/support/scoped_machine.h"

namespace base {
namespace {

namespace fs = std::filesystem;
using platform::machine::ToNativePath;

TEST(FileVersionTest, BaseReadsItByWindowsPath) {
  test_support::ScopedMachine machine;
  fs::copy_file(PN_VERSIONED_PEER, ToNativePath(L"C:\\Setup.exe"));
  EXPECT_EQ(GetFileVersionString(L"C:\\Setup.exe"), L"5.6.7.65535 beta");
  probe::CopyProbe(ToNativePath(L"C:\\"), "Plain.exe");
  EXPECT_EQ(GetFileVersionString(L"C:\\Plain.exe"), L"");
  EXPECT_EQ(GetFileVersionString(L"C:\\missing.exe"), L"");
  EXPECT_FALSE(IsWindows7());
}

}  // namespace
}  // namespace base
