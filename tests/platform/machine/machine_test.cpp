/*
 * Checks the machine emulation layer. A ScopedMachine provides a root directory holding one native
 * folder per drive letter, and the platform::machine functions map Windows paths to native paths
 * and back, resolve drives, create folders, and report known folders and state directories under
 * that root. The drive map is either the default C: and D: or an override string given to
 * ScopedMachine, and every path call depends on the map in force.
 */
#include "platform/machine/machine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/machine/known_folders.h"
#include "tests/support/scoped_machine.h"

namespace fs = std::filesystem;
using platform::machine::KnownFolder;

TEST(Machine, DefaultDriveMap) {
  test_support::ScopedMachine machine;
  EXPECT_EQ(platform::machine::MachineRoot(), machine.root());
  auto drives = platform::machine::Drives();
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_EQ(drives[0].letter, L'C');
  // The default C: lives in the drive_c folder directly under the machine root, and both default
  // drive folders exist once the machine is set up.
  EXPECT_EQ(drives[0].native, machine.root() / "drive_c");
  EXPECT_EQ(drives[1].letter, L'D');
  EXPECT_TRUE(fs::is_directory(drives[0].native));
  EXPECT_TRUE(fs::is_directory(drives[1].native));
}

TEST(Machine, DriveOverrideKeepsSystemDrive) {
  test_support::TempDir e;
  // The override is read as letter=path entries separated by ';'. The lowercase e is accepted,
  // while the entry without '=' and the lone Z add no drive. The later E=/ignored does not replace
  // the first E. C: stays although the string never names it, and D: is no longer mapped.
  test_support::ScopedMachine machine("e=" + e.path().string() + ";bad;E=/ignored;Z");
  auto drives = platform::machine::Drives();
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_EQ(drives[0].letter, L'C');
  EXPECT_EQ(drives[1].letter, L'E');
  EXPECT_EQ(drives[1].native, e.path());
  EXPECT_FALSE(platform::machine::FindDrive(L'D'));
  // Drive lookup ignores the case of the letter.
  EXPECT_TRUE(platform::machine::FindDrive(L'e'));
}

TEST(Machine, WindowsToNativeAndBack) {
  test_support::ScopedMachine machine;
  const fs::path c = machine.root() / "drive_c";
  struct Case { std::wstring win; fs::path native; } cases[] = {
      {L"C:\\Program Files\\Morvane", c / "Program Files/Morvane"},
      {L"c:/a/./b/../x.7z", c / "a/x.7z"},
      {L"\\\\?\\C:\\deep\\..\\..\\..\\etc\\passwd", c / "etc/passwd"},  // confined to the drive
      {L"C:\\", c},
      {L"D:\\data", machine.root() / "drive_d/data"},
      {L"relative\\path", fs::path()},
      {L"Q:\\unmapped", fs::path()},
      {L"", fs::path()},
  };
  for (const auto& tc : cases) {
    // The case index, taken from the element's address, labels a failure.
    EXPECT_EQ(platform::machine::ToNativePath(tc.win), tc.native) << "case " << (&tc - cases);
  }
  EXPECT_EQ(platform::machine::ToWindowsPath(c / "Program Files/Morvane/a.txt"), L"C:\\Program Files\\Morvane\\a.txt");
  EXPECT_EQ(platform::machine::ToWindowsPath(c), L"C:\\");
  // A native path under no drive folder has no Windows form, so nothing is returned.
  EXPECT_FALSE(platform::machine::ToWindowsPath("/etc/passwd"));
}

TEST(Machine, FoldersAreMadeBelowADriveButNeverItsRoot) {
  test_support::TempDir outside;
  test_support::ScopedMachine machine;
  const fs::path c = machine.root() / "drive_c";
  const fs::path d = machine.root() / "drive_d";
  EXPECT_EQ(platform::machine::DriveOfNativePath(c / "a/b")->letter, L'C');
  EXPECT_EQ(platform::machine::DriveOfNativePath(d)->letter, L'D');
  // drive_cc shares the drive_c prefix but is a different folder, so drive matching must compare
  // whole path components.
  EXPECT_FALSE(platform::machine::DriveOfNativePath(machine.root() / "drive_cc/x"));
  EXPECT_FALSE(platform::machine::DriveOfNativePath(outside.path()));
  fs::remove_all(d);
  // A mapped drive whose native folder was removed counts as absent.
  EXPECT_FALSE(platform::machine::DrivePresent(*platform::machine::FindDrive(L'D')));
  struct Case {
    fs::path folder;
    bool made;
  } cases[] = {
      {c / "Program Files/Playnook", true},
      {c, true},  // already there
      {d / "Playnook/Data", false},
      {d, false},
      {outside.path() / "x/y", true},
  };
  // CreateFolders makes missing parents on a present drive or outside every drive, and succeeds
  // when the folder already exists. Below an absent drive it fails with no_such_device rather than
  // recreating the drive's folder.
  for (const Case& tc : cases) {
    std::error_code ec;
    EXPECT_EQ(platform::machine::CreateFolders(tc.folder, ec), tc.made) << tc.folder;
    EXPECT_EQ(fs::is_directory(tc.folder), tc.made) << tc.folder;
    if (!tc.made) {
      EXPECT_EQ(ec, std::errc::no_such_device) << tc.folder;
    }
  }
  // No case may bring back the removed drive_d folder, not even a creation attempt at its root.
  EXPECT_FALSE(fs::exists(d));
}

TEST(Machine, PathLookupIgnoresCaseOfExistingFolders) {
  test_support::ScopedMachine machine;
  fs::create_directories(machine.root() / "drive_c/Program Files/Morvane");
  // Existing components are matched without case, so their real spelling is kept, while the new
  // last component keeps the case it was given.
  EXPECT_EQ(platform::machine::ToNativePath(L"C:\\PROGRAM FILES\\morvane\\New"),
            machine.root() / "drive_c/Program Files/Morvane/New");
}

TEST(Machine, KnownFoldersAndPrivateTemp) {
  test_support::ScopedMachine machine;
  const std::wstring user = platform::machine::UserName();
  EXPECT_EQ(platform::machine::GetKnownFolder(KnownFolder::kProgramFiles), L"C:\\Program Files");
  EXPECT_EQ(platform::machine::GetKnownFolder(KnownFolder::kRoamingAppData),
            L"C:\\Users\\" + user + L"\\AppData\\Roaming");
  EXPECT_EQ(platform::machine::GetKnownFolder(KnownFolder::kCommonPrograms),
            L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs");
  std::wstring temp = platform::machine::GetKnownFolder(KnownFolder::kTemp);
  ASSERT_FALSE(temp.empty());
  struct stat st;
  ASSERT_EQ(::stat(platform::machine::ToNativePath(temp).c_str(), &st), 0);
  // The temp folder is created private to its owner, mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(
      fs::is_directory(platform::machine::ToNativePath(platform::machine::GetKnownFolder(KnownFolder::kDesktop))));
}

TEST(Machine, TempFolderThatIsALinkIsRefused) {
  test_support::ScopedMachine machine;
  test_support::TempDir elsewhere;
  // With create=false the path is only computed, so a symlink can be planted there before the
  // folder is made.
  std::wstring temp = platform::machine::GetKnownFolder(KnownFolder::kTemp, /*create=*/false);
  fs::path native = platform::machine::ToNativePath(temp);
  fs::create_directories(native.parent_path());
  fs::create_directory_symlink(elsewhere.path(), native);
  // A temp folder that is a symlink is refused with an empty result rather than followed to the
  // link's target.
  EXPECT_EQ(platform::machine::GetKnownFolder(KnownFolder::kTemp), L"");
}

TEST(Machine, StateDirsLiveUnderTheRoot) {
  test_support::ScopedMachine machine;
  fs::path dir = platform::machine::MachineStateDir("registry");
  // MachineStateDir names a subfolder of the machine root and creates it.
  EXPECT_EQ(dir, machine.root() / "registry");
  EXPECT_TRUE(fs::is_directory(dir));
}
