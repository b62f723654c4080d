/*
 * Checks MakeFolders and MakeFolder against a ScopedMachine whose drives are folders under its
 * root, named drive_c and drive_d. Both functions accept drive-letter paths and native paths, and
 * report failure through the error_code. Neither may make again the folder of a drive that has
 * been removed. MakeFolder makes one level only, and only below a folder that already exists.
 */
#include "platform/files/folders.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/files/file_info.h"
#include "tests/support/scoped_machine.h"

namespace fs = std::filesystem;
namespace files = platform::files;

TEST(Folders, AGoneDriveIsNeverMadeAgain) {
  test_support::TempDir outside;
  test_support::ScopedMachine machine;
  const fs::path d = machine.root() / "drive_d";
  // Removing drive_d makes D: a gone drive. Every D: case below must then fail with no_such_device
  // rather than recreate it, which the check after the loop confirms.
  fs::remove_all(d);
  struct Case {
    const char* what;
    files::Path folder;
    bool made;
    std::errc error;
  } cases[] = {
      {"windows path on C:", files::Path(L"C:\\Program Files\\Playnook\\Data"), true, {}},
      {"native path on C:", files::Path(machine.root() / "drive_c/a/b"), true, {}},
      {"windows path on the gone D:", files::Path(L"D:\\Playnook\\Data"), false, std::errc::no_such_device},
      {"the gone D: itself", files::Path(L"D:\\"), false, std::errc::no_such_device},
      {"native path on the gone D:", files::Path(d / "x"), false, std::errc::no_such_device},
      {"unmapped drive", files::Path(L"Q:\\x"), false, std::errc::no_such_file_or_directory},
      {"relative windows path", files::Path(L"x\\y"), false, std::errc::no_such_file_or_directory},
      {"outside every drive", files::Path(outside.path() / "x/y"), true, {}},
  };
  for (const Case& tc : cases) {
    std::error_code ec;
    EXPECT_EQ(files::MakeFolders(tc.folder, &ec), tc.made) << tc.what;
    // A success is expected to leave ec at 0, the value of the value-initialised errc{} in the
    // successful cases.
    EXPECT_EQ(ec.value(), static_cast<int>(tc.error)) << tc.what << ": " << ec.message();
    EXPECT_EQ(files::IsFolder(tc.folder), tc.made) << tc.what;
  }
  EXPECT_FALSE(fs::exists(d));
}

TEST(Folders, OneLevelIsMadeOnlyBelowAFolderThatIsThere) {
  test_support::ScopedMachine machine;
  const fs::path c = machine.root() / "drive_c";
  fs::create_directories(c / "there");
  // A link to a folder standing where the new folder would go is not accepted as that folder; the
  // case expects not_a_directory.
  fs::create_symlink(c / "there", c / "link");
  std::ofstream(c / "file") << "x";
  struct Case {
    const char* what;
    fs::path folder;
    bool ok;
    std::errc error;
  } cases[] = {
      {"new below a folder", c / "there/new", true, {}},
      {"already there", c / "there", true, {}},
      {"parent missing", c / "missing/new", false, std::errc::no_such_file_or_directory},
      {"a link in the folder's place", c / "link", false, std::errc::not_a_directory},
      {"a file in the folder's place", c / "file", false, std::errc::not_a_directory},
  };
  for (const Case& tc : cases) {
    std::error_code ec;
    EXPECT_EQ(files::MakeFolder(tc.folder, &ec), tc.ok) << tc.what;
    EXPECT_EQ(ec.value(), static_cast<int>(tc.error)) << tc.what << ": " << ec.message();
  }
  fs::remove_all(machine.root() / "drive_d");
  std::error_code ec;
  EXPECT_FALSE(files::MakeFolder(L"D:\\", &ec));
  EXPECT_EQ(ec, std::errc::no_such_device);
  EXPECT_FALSE(fs::exists(machine.root() / "drive_d"));
}
