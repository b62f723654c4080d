/*
 * Tests a registry emulation whose keys live under roots and whose hives are SQLite files in the
 * machine state directory. Covered: typed values stored as raw bytes, case-insensitive names,
 * access rights per handle, 32-bit view redirection, the merged classes root, hive file modes,
 * failure reporting, bounded lock waits, and concurrent writers across threads and processes. Each
 * test gets a fresh ScopedMachine through the fixture, and TearDown calls ResetForTesting so no
 * connection carries over to the next test. main doubles as the entry point for child processes:
 * the tests re-execute this binary with a mode flag to run a writer or an unprivileged reader in a
 * separate process.
 */
#include "platform/registry/registry.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/machine.h"
#include "tests/support/scoped_machine.h"

// Lets SpawnWriter hand the parent's whole environment to each child unchanged.
extern char** environ;

namespace reg = platform::registry;
using reg::Root;
using reg::Status;
using reg::ValueType;

namespace {

// Fixture shared by every test; the helpers cut the boilerplate of creating and probing keys.
class RegistryTest : public ::testing::Test {
 protected:
  // gtest runs TearDown before destroying machine_, so the registry is reset while the machine
  // directory still exists.
  void TearDown() override { reg::ResetForTesting(); }

  // Uses EXPECT rather than ASSERT, so a failed create is reported but the test continues with an
  // invalid key. The message narrows each wide character to a char, which reads correctly only for
  // ASCII paths.
  reg::Key Create(Root root, const std::wstring& path, reg::Access access = reg::kKeyAllAccess) {
    reg::Key key;
    EXPECT_EQ(reg::CreateKey(root, path, access, &key), Status::kSuccess) << std::string(path.begin(), path.end());
    return key;
  }
  // Any non-success status counts as absent, including access or I/O errors. view adds a 32-bit or
  // 64-bit view flag on top of read access.
  bool Exists(Root root, const std::wstring& path, reg::Access view = 0) {
    reg::Key key;
    return reg::OpenKey(root, path, reg::kKeyRead | view, &key) == Status::kSuccess;
  }

  // Gives each test its own machine root, which the unprivileged test later opens to all users and
  // passes to its child.
  test_support::ScopedMachine machine_;
};

// Builds a byte string with embedded NULs; each int is narrowed to char, so 0xff becomes the
// single byte 0xff.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// The store must not check or normalise data against its type: malformed strings, kNone with no
// bytes, a type id with no named enumerator, and the default (empty-name) value all come back byte
// for byte.
TEST_F(RegistryTest, ValuesKeepTypeAndRawBytes) {
  struct Case {
    const wchar_t* name;
    ValueType type;
    std::string data;
  };
  // sz_no_nul lacks a terminator and sz_odd has an odd length; both are stored as given, since
  // only the strict readers reject such data.
  const Case cases[] = {
      {L"none", ValueType::kNone, ""},
      {L"sz", ValueType::kSz, reg::StringToRegSz(L"héllo")},
      {L"sz_no_nul", ValueType::kSz, Bytes({'a', 0, 'b', 0})},
      {L"sz_odd", ValueType::kSz, Bytes({'a', 0, 0})},
      {L"expand", ValueType::kExpandSz, reg::StringToRegSz(L"%TEMP%\\x")},
      {L"binary", ValueType::kBinary, Bytes({0, 1, 0xff, 0, 7})},
      {L"dword", ValueType::kDword, reg::DwordToBytes(0xdeadbeef)},
      {L"multi", ValueType::kMultiSz, reg::MultiStringToBytes({L"a", L"bc"})},
      {L"qword", ValueType::kQword, reg::QwordToBytes(0x0102030405060708ull)},
      {L"custom", static_cast<ValueType>(0x1234), "x"},
      {L"", ValueType::kSz, reg::StringToRegSz(L"default value")},
  };
  reg::Key key = Create(Root::kLocalMachine, L"SOFTWARE\\Test");
  for (const Case& c : cases) ASSERT_EQ(key.SetValue(c.name, c.type, c.data), Status::kSuccess);

  reg::Key reader;
  // Opened with a different case from the one used at creation, so the round trip also checks
  // case-insensitive key lookup.
  ASSERT_EQ(reg::OpenKey(Root::kLocalMachine, L"software\\test", reg::kKeyRead, &reader), Status::kSuccess);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + wcslen(c.name)));
    ValueType type = ValueType::kNone;
    // Prefilled so a QueryValue that appended instead of replacing the output would fail the
    // comparison.
    std::string data = "stale";
    ASSERT_EQ(reader.QueryValue(c.name, &type, &data), Status::kSuccess);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(data, c.data);
  }
  // DwordToBytes is little-endian: 0xdeadbeef gives ef be ad de.
  EXPECT_EQ(Bytes({0xef, 0xbe, 0xad, 0xde}), reg::DwordToBytes(0xdeadbeef));
  // Pins the numeric type ids, because these numbers are what the hive stores.
  EXPECT_EQ(static_cast<int>(ValueType::kQword), 11);
  EXPECT_EQ(static_cast<int>(ValueType::kMultiSz), 7);
}

// Size-probing queries: a null buffer reports the needed size, a short buffer reports kMoreData
// and rewrites size to the needed amount, and a non-null buffer with a null size is refused.
TEST_F(RegistryTest, WindowsShapedQueryReportsSizeAndMoreData) {
  reg::Key key = Create(Root::kCurrentUser, L"Software\\Q");
  ASSERT_EQ(key.SetString(L"name", L"abc"), Status::kSuccess);  // 8 bytes with NUL

  ValueType type;
  std::uint32_t size = 0;
  // "abc" takes two bytes per character plus a two-byte terminator: 3*2+2 = 8.
  ASSERT_EQ(key.QueryValue(L"name", &type, nullptr, &size), Status::kSuccess);
  EXPECT_EQ(type, ValueType::kSz);
  EXPECT_EQ(size, 8u);

  // 6 < 8, so the call returns kMoreData and sets size to 8 instead of truncating.
  char small[6] = {};
  size = sizeof(small);
  EXPECT_EQ(key.QueryValue(L"name", &type, small, &size), Status::kMoreData);
  EXPECT_EQ(size, 8u);

  char exact[8] = {};
  size = sizeof(exact);
  ASSERT_EQ(key.QueryValue(L"name", &type, exact, &size), Status::kSuccess);
  EXPECT_EQ(std::string(exact, 8), reg::StringToRegSz(L"abc"));

  // A missing value is reported as kFileNotFound even when only its size is asked for.
  EXPECT_EQ(key.QueryValue(L"missing", &type, nullptr, &size), Status::kFileNotFound);
  EXPECT_EQ(key.QueryValue(L"name", &type, exact, nullptr), Status::kInvalidParameter);
}

// Names match without regard to case. A write under another spelling updates the same value, while
// enumeration keeps the spelling used when the value was created.
TEST_F(RegistryTest, KeyPathsAndValueNamesIgnoreCase) {
  reg::Key key = Create(Root::kLocalMachine, L"SOFTWARE\\Morvane\\Playnook");
  ASSERT_EQ(key.SetString(L"InstallPath", L"C:\\x"), Status::kSuccess);
  ASSERT_EQ(key.SetString(L"INSTALLPATH", L"C:\\y"), Status::kSuccess);  // same value

  reg::Key other;
  reg::Disposition disp;
  // The second create uses a differently cased path, so the disposition must say the existing key
  // was opened.
  ASSERT_EQ(reg::CreateKey(Root::kLocalMachine, L"software\\MORVANE\\playnook", reg::kKeyAllAccess, &other, &disp),
            Status::kSuccess);
  EXPECT_EQ(disp, reg::Disposition::kOpenedExistingKey);
  std::wstring text;
  ASSERT_EQ(other.ReadString(L"installpath", &text), Status::kSuccess);
  EXPECT_EQ(text, L"C:\\y");

  std::vector<std::wstring> names;
  ASSERT_EQ(other.ValueNames(&names), Status::kSuccess);
  EXPECT_EQ(names, std::vector<std::wstring>{L"InstallPath"});  // first spelling is kept

  // Sub-key names also keep their creation spelling, and the key that was only opened under
  // another case adds no second entry.
  reg::Key software;
  ASSERT_EQ(reg::OpenKey(Root::kLocalMachine, L"Software", reg::kKeyRead, &software), Status::kSuccess);
  ASSERT_EQ(software.SubKeyNames(&names), Status::kSuccess);
  EXPECT_EQ(names, std::vector<std::wstring>{L"Morvane"});
}

// A leading backslash or an empty component between two backslashes is a bad path. A trailing
// backslash is dropped, and the empty path names the root itself.
TEST_F(RegistryTest, PathRules) {
  struct Case {
    const wchar_t* path;
    Status create;
  };
  const Case cases[] = {
      {L"A\\B\\", Status::kSuccess},        // a trailing backslash is ignored
      {L"\\A", Status::kBadPathname},
      {L"A\\\\B", Status::kBadPathname},
      {L"", Status::kSuccess},              // the root itself
  };
  for (const Case& c : cases) {
    reg::Key key;
    EXPECT_EQ(reg::CreateKey(Root::kCurrentUser, c.path, reg::kKeyAllAccess, &key), c.create)
        << std::string(c.path, c.path + wcslen(c.path));
  }
  // The boundary for a single path component: 256 characters are refused as an invalid parameter,
  // while 255 are accepted.
  reg::Key key;
  EXPECT_EQ(reg::CreateKey(Root::kCurrentUser, std::wstring(256, L'k'), reg::kKeyAllAccess, &key),
            Status::kInvalidParameter);
  EXPECT_EQ(reg::CreateKey(Root::kCurrentUser, std::wstring(255, L'k'), reg::kKeyAllAccess, &key), Status::kSuccess);
  EXPECT_TRUE(Exists(Root::kCurrentUser, L"a\\b"));
}

// Creating a deep path creates every missing ancestor. The disposition describes the deepest key.
TEST_F(RegistryTest, CreateMakesMissingParentsAndReportsDisposition) {
  reg::Key key;
  reg::Disposition disp;
  ASSERT_EQ(reg::CreateKey(Root::kLocalMachine, L"SOFTWARE\\A\\B\\C", reg::kKeyWrite, &key, &disp), Status::kSuccess);
  EXPECT_EQ(disp, reg::Disposition::kCreatedNewKey);
  EXPECT_TRUE(Exists(Root::kLocalMachine, L"SOFTWARE\\A"));
  EXPECT_TRUE(Exists(Root::kLocalMachine, L"SOFTWARE\\A\\B"));
  EXPECT_FALSE(Exists(Root::kCurrentUser, L"SOFTWARE\\A"));  // hives are separate

  reg::Key child;
  // A create relative to a handle joins the handle's stored path with the sub-key; path() keeps
  // the spelling given at creation.
  ASSERT_EQ(reg::CreateKey(key, L"D", reg::kKeyAllAccess, &child, &disp), Status::kSuccess);
  EXPECT_EQ(disp, reg::Disposition::kCreatedNewKey);
  EXPECT_EQ(child.path(), L"SOFTWARE\\A\\B\\C\\D");
  reg::Key reopened;
  EXPECT_EQ(reg::OpenKey(key, L"d", reg::kKeyRead, &reopened), Status::kSuccess);
  // This failed open must also reset the output key that the previous line made valid.
  EXPECT_EQ(reg::OpenKey(key, L"nothing", reg::kKeyRead, &reopened), Status::kFileNotFound);
  EXPECT_FALSE(reopened.valid());
}

// Rights belong to each handle, not to the key: the same key is read-only through one handle and
// write-only through another.
TEST_F(RegistryTest, AccessRightsAreEnforcedPerHandle) {
  // The handle returned by Create is a temporary that dies at the end of this statement; the value
  // stays.
  Create(Root::kLocalMachine, L"SOFTWARE\\R").SetDword(L"v", 1);
  reg::Key read_only, write_only;
  ASSERT_EQ(reg::OpenKey(Root::kLocalMachine, L"SOFTWARE\\R", reg::kKeyRead, &read_only), Status::kSuccess);
  ASSERT_EQ(reg::OpenKey(Root::kLocalMachine, L"SOFTWARE\\R", reg::kKeyWrite, &write_only), Status::kSuccess);
  EXPECT_EQ(read_only.SetDword(L"v", 2), Status::kAccessDenied);
  EXPECT_EQ(read_only.DeleteValue(L"v"), Status::kAccessDenied);
  std::uint32_t v = 0;
  EXPECT_EQ(write_only.ReadDword(L"v", &v), Status::kAccessDenied);
  std::wstring name;
  EXPECT_EQ(write_only.EnumKey(0, &name), Status::kAccessDenied);
  ASSERT_EQ(read_only.ReadDword(L"v", &v), Status::kSuccess);
  EXPECT_EQ(v, 1u);

  // A default-constructed Key is not open, so every call on it reports kInvalidHandle.
  reg::Key closed;
  EXPECT_EQ(closed.SetDword(L"v", 1), Status::kInvalidHandle);
}

// The typed readers check both type and length. A qword must be kQword with exactly 8 bytes, and a
// string must have an even byte length. A missing terminator is accepted, and kExpandSz is read
// as-is with no expansion.
TEST_F(RegistryTest, StrictReadersRefuseWrongTypeOrSize) {
  reg::Key key = Create(Root::kCurrentUser, L"Software\\T");
  key.SetValue(L"dword_as_qword", ValueType::kDword, reg::DwordToBytes(5));
  key.SetValue(L"short_qword", ValueType::kQword, std::string(4, '\0'));
  key.SetValue(L"odd_sz", ValueType::kSz, Bytes({'a', 0, 'b'}));
  key.SetValue(L"no_nul", ValueType::kSz, Bytes({'a', 0, 'b', 0}));
  key.SetValue(L"expand", ValueType::kExpandSz, reg::StringToRegSz(L"%X%"));
  std::uint64_t q;
  std::wstring s;
  EXPECT_EQ(key.ReadQword(L"dword_as_qword", &q), Status::kInvalidParameter);
  EXPECT_EQ(key.ReadQword(L"short_qword", &q), Status::kInvalidParameter);
  EXPECT_EQ(key.ReadString(L"odd_sz", &s), Status::kInvalidParameter);
  ASSERT_EQ(key.ReadString(L"no_nul", &s), Status::kSuccess);
  EXPECT_EQ(s, L"ab");
  ASSERT_EQ(key.ReadString(L"expand", &s), Status::kSuccess);
  EXPECT_EQ(s, L"%X%");
}

// Deletion matches value names without regard to case; deleting the same value twice reports
// kFileNotFound.
TEST_F(RegistryTest, DeleteValue) {
  reg::Key key = Create(Root::kCurrentUser, L"Software\\V");
  key.SetDword(L"a", 1);
  key.SetDword(L"b", 2);
  EXPECT_EQ(key.DeleteValue(L"A"), Status::kSuccess);
  EXPECT_EQ(key.DeleteValue(L"a"), Status::kFileNotFound);
  std::vector<std::wstring> names;
  ASSERT_EQ(key.ValueNames(&names), Status::kSuccess);
  EXPECT_EQ(names, std::vector<std::wstring>{L"b"});
}

// DeleteKey removes a single key and is refused with kAccessDenied while sub-keys exist. The root
// itself (empty path) is also refused.
TEST_F(RegistryTest, DeleteKeyRefusesWhileSubKeysExist) {
  Create(Root::kLocalMachine, L"SOFTWARE\\P\\Child").SetDword(L"x", 1);
  Create(Root::kLocalMachine, L"SOFTWARE\\P").SetDword(L"y", 1);
  EXPECT_EQ(reg::DeleteKey(Root::kLocalMachine, L"SOFTWARE\\P"), Status::kAccessDenied);
  EXPECT_TRUE(Exists(Root::kLocalMachine, L"SOFTWARE\\P\\Child"));
  EXPECT_EQ(reg::DeleteKey(Root::kLocalMachine, L"software\\p\\child"), Status::kSuccess);
  EXPECT_EQ(reg::DeleteKey(Root::kLocalMachine, L"SOFTWARE\\P"), Status::kSuccess);
  EXPECT_FALSE(Exists(Root::kLocalMachine, L"SOFTWARE\\P"));
  EXPECT_EQ(reg::DeleteKey(Root::kLocalMachine, L"SOFTWARE\\P"), Status::kFileNotFound);
  EXPECT_EQ(reg::DeleteKey(Root::kLocalMachine, L""), Status::kAccessDenied);

  // A recreated key starts without the old values.
  reg::Key again = Create(Root::kLocalMachine, L"SOFTWARE\\P");
  std::uint32_t v;
  EXPECT_EQ(again.ReadDword(L"y", &v), Status::kFileNotFound);
}

// The surviving keys share the prefix "Tree" or contain [ and ]. Since only S\Tree and its
// descendants are removed, the subtree is matched by whole path components, not by string prefix
// or pattern.
TEST_F(RegistryTest, DeleteTreeRemovesOnlyTheSubtree) {
  for (const wchar_t* path : {L"S\\Tree\\A\\B\\C", L"S\\Tree\\D", L"S\\Tree2\\E", L"S\\Tree[", L"S\\Tree]x", L"S\\Trea"}) {
    Create(Root::kCurrentUser, path).SetDword(L"v", 1);
  }
  EXPECT_EQ(reg::DeleteTree(Root::kCurrentUser, L"s\\TREE"), Status::kSuccess);
  EXPECT_FALSE(Exists(Root::kCurrentUser, L"S\\Tree"));
  EXPECT_FALSE(Exists(Root::kCurrentUser, L"S\\Tree\\A\\B\\C"));
  for (const wchar_t* kept : {L"S\\Tree2\\E", L"S\\Tree[", L"S\\Tree]x", L"S\\Trea"}) {
    reg::Key key;
    ASSERT_EQ(reg::OpenKey(Root::kCurrentUser, kept, reg::kKeyRead, &key), Status::kSuccess);
    std::uint32_t v = 0;
    EXPECT_EQ(key.ReadDword(L"v", &v), Status::kSuccess);
  }
  EXPECT_EQ(reg::DeleteTree(Root::kCurrentUser, L"S\\Tree"), Status::kFileNotFound);

  // Through a handle with an empty sub-key: sub-keys and values go, the key stays.
  reg::Key s = Create(Root::kCurrentUser, L"S");
  s.SetDword(L"top", 1);
  // Through a handle and an empty sub-key, DeleteTree clears the key's contents but keeps the key
  // itself.
  ASSERT_EQ(reg::DeleteTree(s, L""), Status::kSuccess);
  EXPECT_TRUE(Exists(Root::kCurrentUser, L"S"));
  std::vector<std::wstring> names;
  ASSERT_EQ(s.SubKeyNames(&names), Status::kSuccess);
  EXPECT_TRUE(names.empty());
  ASSERT_EQ(s.ValueNames(&names), Status::kSuccess);
  EXPECT_TRUE(names.empty());
}

// A handle stays bound to the key it opened. Once that key is deleted, every call reports
// kKeyDeleted, and a new key with the same name does not revive the old handle.
TEST_F(RegistryTest, HandleToDeletedKeyReportsKeyDeleted) {
  reg::Key key = Create(Root::kLocalMachine, L"SOFTWARE\\Gone");
  ASSERT_EQ(reg::DeleteKey(Root::kLocalMachine, L"SOFTWARE\\Gone"), Status::kSuccess);
  EXPECT_EQ(key.SetDword(L"v", 1), Status::kKeyDeleted);
  std::uint32_t v;
  EXPECT_EQ(key.ReadDword(L"v", &v), Status::kKeyDeleted);
  // Even when a key of the same name is created again.
  Create(Root::kLocalMachine, L"SOFTWARE\\Gone");
  EXPECT_EQ(key.SetDword(L"v", 1), Status::kKeyDeleted);
}

// Sub-keys enumerate sorted without regard to case (Alpha, beta, gamma), while values enumerate in
// insertion order, and overwriting a value keeps its position.
TEST_F(RegistryTest, EnumerationOrder) {
  reg::Key key = Create(Root::kCurrentUser, L"E");
  for (const wchar_t* sub : {L"beta", L"Alpha", L"gamma"}) Create(Root::kCurrentUser, std::wstring(L"E\\") + sub);
  for (const wchar_t* v : {L"z", L"a", L"m"}) key.SetDword(v, 1);
  key.SetDword(L"z", 2);  // an update keeps its place

  std::vector<std::wstring> subs, vals;
  std::wstring name;
  for (std::uint32_t i = 0; key.EnumKey(i, &name) == Status::kSuccess; ++i) subs.push_back(name);
  ValueType type;
  std::string data;
  for (std::uint32_t i = 0; key.EnumValue(i, &name, &type, &data) == Status::kSuccess; ++i) vals.push_back(name);
  EXPECT_EQ(subs, (std::vector<std::wstring>{L"Alpha", L"beta", L"gamma"}));
  EXPECT_EQ(vals, (std::vector<std::wstring>{L"z", L"a", L"m"}));
  EXPECT_EQ(key.EnumKey(3, &name), Status::kNoMoreItems);
  // Called without its type and data arguments; past the last index, both enumerations report
  // kNoMoreItems.
  EXPECT_EQ(key.EnumValue(3, &name), Status::kNoMoreItems);
  ASSERT_EQ(key.EnumValue(0, &name, &type, &data), Status::kSuccess);
  // Index 0 is still z, now holding the updated value 2.
  EXPECT_EQ(data, reg::DwordToBytes(2));
}

// With the 32-bit view flag, HKLM\SOFTWARE paths are rewritten under SOFTWARE\WOW6432Node. The
// default view and the explicit 64-bit view see only the unredirected tree.
TEST_F(RegistryTest, ThirtyTwoBitViewRedirectsMachineSoftware) {
  reg::Key key;
  ASSERT_EQ(reg::CreateKey(Root::kLocalMachine, L"SOFTWARE\\Vendor\\App", reg::kKeyAllAccess | reg::kKeyWow64_32Key,
                           &key),
            Status::kSuccess);
  key.SetString(L"SupplyId", L"42");
  EXPECT_TRUE(Exists(Root::kLocalMachine, L"SOFTWARE\\WOW6432Node\\Vendor\\App"));
  EXPECT_FALSE(Exists(Root::kLocalMachine, L"SOFTWARE\\Vendor\\App"));
  EXPECT_FALSE(Exists(Root::kLocalMachine, L"SOFTWARE\\Vendor\\App", reg::kKeyWow64_64Key));
  EXPECT_TRUE(Exists(Root::kLocalMachine, L"Software\\Vendor\\App", reg::kKeyWow64_32Key));
  // Already redirected paths are not redirected twice; other keys and HKCU are not redirected.
  EXPECT_TRUE(Exists(Root::kLocalMachine, L"SOFTWARE\\WOW6432Node\\Vendor", reg::kKeyWow64_32Key));

  // Outside SOFTWARE, and under HKCU, the 32-bit flag changes nothing.
  reg::Key sys, user;
  ASSERT_EQ(reg::CreateKey(Root::kLocalMachine, L"SYSTEM\\X", reg::kKeyAllAccess | reg::kKeyWow64_32Key, &sys),
            Status::kSuccess);
  EXPECT_TRUE(Exists(Root::kLocalMachine, L"SYSTEM\\X"));
  ASSERT_EQ(reg::CreateKey(Root::kCurrentUser, L"Software\\Y", reg::kKeyAllAccess | reg::kKeyWow64_32Key, &user),
            Status::kSuccess);
  EXPECT_TRUE(Exists(Root::kCurrentUser, L"Software\\Y"));

  // A relative open through a 32-bit handle of the root stays in the 32-bit view.
  reg::Key root32, rel;
  // The view is a property of the handle: a relative open through a 32-bit root handle is
  // redirected even though its own access has no view flag.
  ASSERT_EQ(reg::OpenKey(Root::kLocalMachine, L"", reg::kKeyRead | reg::kKeyWow64_32Key, &root32), Status::kSuccess);
  ASSERT_EQ(reg::OpenKey(root32, L"SOFTWARE\\Vendor\\App", reg::kKeyRead, &rel), Status::kSuccess);
  std::wstring text;
  ASSERT_EQ(rel.ReadString(L"SupplyId", &text), Status::kSuccess);
  EXPECT_EQ(text, L"42");

  // DeleteTree takes the view as well, so it removes the redirected copy.
  EXPECT_EQ(reg::DeleteTree(Root::kLocalMachine, L"SOFTWARE\\Vendor", reg::kKeyWow64_32Key), Status::kSuccess);
  EXPECT_FALSE(Exists(Root::kLocalMachine, L"SOFTWARE\\WOW6432Node\\Vendor"));
}

// The classes root reads HKCU's Software\Classes over HKLM's. A value in both comes from HKCU, one
// only in HKLM still shows, and the name lists are merged without duplicates.
TEST_F(RegistryTest, ClassesRootMergesUserOverMachine) {
  Create(Root::kLocalMachine, L"Software\\Classes\\playnook").SetString(L"", L"machine");
  Create(Root::kLocalMachine, L"Software\\Classes\\playnook").SetString(L"URL Protocol", L"");
  Create(Root::kLocalMachine, L"Software\\Classes\\playnook\\shell");
  Create(Root::kCurrentUser, L"Software\\Classes\\playnook").SetString(L"", L"user");
  Create(Root::kCurrentUser, L"Software\\Classes\\playnook\\DefaultIcon");
  Create(Root::kCurrentUser, L"Software\\Classes\\useronly").SetDword(L"v", 3);

  reg::Key cr;
  ASSERT_EQ(reg::OpenKey(Root::kClassesRoot, L"PlayNook", reg::kKeyRead, &cr), Status::kSuccess);
  std::wstring text;
  ASSERT_EQ(cr.ReadString(L"", &text), Status::kSuccess);
  EXPECT_EQ(text, L"user");
  ASSERT_EQ(cr.ReadString(L"URL Protocol", &text), Status::kSuccess);  // only in HKLM
  std::vector<std::wstring> names;
  ASSERT_EQ(cr.SubKeyNames(&names), Status::kSuccess);
  // Sub-keys from both hives are merged and sorted: DefaultIcon from HKCU, shell from HKLM.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"DefaultIcon", L"shell"}));
  ASSERT_EQ(cr.ValueNames(&names), Status::kSuccess);
  // The default value exists in both hives but is listed once.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"", L"URL Protocol"}));

  // Writes land in HKLM's classes, also for a key only HKCU had.
  reg::Key w;
  ASSERT_EQ(reg::CreateKey(Root::kClassesRoot, L"playnook\\shell\\open", reg::kKeyAllAccess, &w), Status::kSuccess);
  ASSERT_EQ(w.SetString(L"", L"cmd"), Status::kSuccess);
  EXPECT_TRUE(Exists(Root::kLocalMachine, L"Software\\Classes\\playnook\\shell\\open"));
  // The write went to HKLM only; HKCU gained no shell key.
  EXPECT_FALSE(Exists(Root::kCurrentUser, L"Software\\Classes\\playnook\\shell"));
  reg::Key u;
  // useronly exists only in HKCU, yet the write through this handle lands in a new HKLM copy,
  // while reads still merge in HKCU's value v.
  ASSERT_EQ(reg::OpenKey(Root::kClassesRoot, L"useronly", reg::kKeyAllAccess, &u), Status::kSuccess);
  ASSERT_EQ(u.SetDword(L"w", 4), Status::kSuccess);
  reg::Key lm;
  ASSERT_EQ(reg::OpenKey(Root::kLocalMachine, L"Software\\Classes\\useronly", reg::kKeyRead, &lm), Status::kSuccess);
  std::uint32_t v = 0;
  ASSERT_EQ(lm.ReadDword(L"w", &v), Status::kSuccess);
  EXPECT_EQ(v, 4u);
  ASSERT_EQ(u.ReadDword(L"v", &v), Status::kSuccess);  // still sees HKCU's value
  EXPECT_EQ(v, 3u);

  // Deleting through the classes root removes the HKLM copy.
  EXPECT_EQ(reg::DeleteTree(Root::kClassesRoot, L"playnook"), Status::kSuccess);
  EXPECT_FALSE(Exists(Root::kLocalMachine, L"Software\\Classes\\playnook"));
  EXPECT_EQ(reg::OpenKey(Root::kClassesRoot, L"missing", reg::kKeyRead, &cr), Status::kFileNotFound);
}

// HKLM lives at HKLM.db with mode 0644. Each user's HKCU.db is 0600 and owned by that user, inside
// a 0700 directory under users. The users directory is 01777: anyone may create an entry, and the
// sticky bit stops users removing each other's.
TEST_F(RegistryTest, HiveFilesPersistWithTheirModes) {
  Create(Root::kLocalMachine, L"SOFTWARE\\Keep").SetQword(L"q", 77);
  Create(Root::kCurrentUser, L"Software\\Keep").SetQword(L"q", 78);
  const std::filesystem::path dir = platform::machine::MachineStateDir("registry");
  const std::filesystem::path lm = reg::HiveFileName(Root::kLocalMachine);
  const std::filesystem::path cu = reg::HiveFileName(Root::kCurrentUser);
  const std::wstring user = platform::machine::UserName();
  EXPECT_EQ(lm, dir / "HKLM.db");
  EXPECT_EQ(cu, dir / "users" / std::string(user.begin(), user.end()) / "HKCU.db");
  struct stat st {};
  ASSERT_EQ(::stat(lm.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(cu.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, platform::machine::UserId());
  ASSERT_EQ(::stat(cu.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(cu.parent_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);

  reg::ResetForTesting();  // closes the connections; a fresh one reads what the first wrote
  EXPECT_TRUE(std::filesystem::exists(lm.string() + "-wal"));  // kept for read-only openers
  EXPECT_TRUE(std::filesystem::exists(lm.string() + "-shm"));
  reg::Key key;
  // Read through a fresh connection after the reset, so 77 comes from the file, not from state
  // held in the process.
  ASSERT_EQ(reg::OpenKey(Root::kLocalMachine, L"SOFTWARE\\Keep", reg::kKeyRead, &key), Status::kSuccess);
  std::uint64_t q = 0;
  ASSERT_EQ(key.ReadQword(L"q", &q), Status::kSuccess);
  EXPECT_EQ(q, 77u);
}

// Child mode: drops to an unprivileged user, reads HKLM, tries to write it, writes its own HKCU.
int RunUnprivileged() {
  // The group is dropped first because, once setuid gives up root, the process may no longer
  // change its group. Each nonzero return code names the step that failed; the parent only checks
  // for zero.
  if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
  reg::Key lm;
  if (reg::OpenKey(Root::kLocalMachine, L"SOFTWARE\\Shared", reg::kKeyRead, &lm) != Status::kSuccess) return 11;
  std::uint32_t v = 0;
  if (lm.ReadDword(L"v", &v) != Status::kSuccess || v != 5) return 12;
  reg::Key w;
  // An unprivileged process may read the 0644 machine hive but not write it, so creating a key
  // there must be refused.
  if (reg::CreateKey(Root::kLocalMachine, L"SOFTWARE\\Mine", reg::kKeyAllAccess, &w) != Status::kAccessDenied) {
    return 13;
  }
  reg::Key cu;
  // Creates this user's own hive, which the parent then checks for the right owner.
  if (reg::CreateKey(Root::kCurrentUser, L"Software\\Mine", reg::kKeyAllAccess, &cu) != Status::kSuccess) return 14;
  if (cu.SetDword(L"w", 6) != Status::kSuccess) return 15;
  return 0;
}

TEST_F(RegistryTest, UnelevatedProcessReadsMachineAndWritesItsOwnUserHive) {
  // Only root can start a child that drops to another user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start an unprivileged child";
  Create(Root::kLocalMachine, L"SOFTWARE\\Shared").SetDword(L"v", 5);
  Create(Root::kCurrentUser, L"Software\\Root").SetDword(L"v", 1);
  // Closes this process's connections before the child opens the same hive files.
  reg::ResetForTesting();
  ::chmod(machine_.root().c_str(), 0755);  // the machine is open to every user, as a system is

  // Re-executes this test binary via the Linux /proc link; main reads the flag and runs
  // RunUnprivileged.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<char*> argv = {self.data(), const_cast<char*>("--registry-unprivileged"), nullptr};
  // The child's environment is replaced outright, so it locates the machine only through this
  // variable and gets a HOME that does not exist.
  std::vector<std::string> env_text = {"PLAYNOOK_MACHINE=" + machine_.root().string(), "HOME=/nonexistent"};
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The child's hive lands under users/nobody and must be owned by the uid the child switched to.
  const std::filesystem::path nobody_hive =
      platform::machine::MachineStateDir("registry") / "users" / "nobody" / "HKCU.db";
  struct stat st {};
  ASSERT_EQ(::stat(nobody_hive.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  // The refused create in the child stored nothing.
  EXPECT_FALSE(Exists(Root::kLocalMachine, L"SOFTWARE\\Mine"));
}

// The hook sees every write with its operation, root, key path and value name. A non-success
// return fails that one write with that status and stores nothing. The hook is global, so it is
// cleared before the reads.
TEST_F(RegistryTest, WriteFaultHookFailsTheWriteAndStoresNothing) {
  reg::Key key = Create(Root::kCurrentUser, L"Software\\F");
  reg::SetWriteFaultHookForTesting([](reg::WriteOp op, Root, std::wstring_view, std::wstring_view value) {
    return op == reg::WriteOp::kSetValue && value == L"bad" ? Status::kRegistryIoFailed : Status::kSuccess;
  });
  EXPECT_EQ(key.SetDword(L"bad", 1), Status::kRegistryIoFailed);
  EXPECT_EQ(key.SetDword(L"good", 1), Status::kSuccess);
  reg::SetWriteFaultHookForTesting(nullptr);
  std::uint32_t v;
  EXPECT_EQ(key.ReadDword(L"bad", &v), Status::kFileNotFound);
  EXPECT_EQ(key.ReadDword(L"good", &v), Status::kSuccess);
}

// Collects what the registry tells about failures.
class FailureLog {
 public:
  // The sink may be called from any thread, so lines are appended under mu_. Only one sink is
  // installed at a time, so a newer FailureLog replaces an older one, and destroying either clears
  // the sink.
  FailureLog() {
    reg::SetFailureSink([this](const std::string& m) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(m);
    });
  }
  // Removes the sink before the object dies, since the lambda captures this.
  ~FailureLog() { reg::SetFailureSink(nullptr); }
  // Returns a copy taken under the lock, so callers never share lines_ with the sink.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Two kinds of damage to the machine hive: overwriting it with 8192 bytes that are not a database,
// with its -wal and -shm files removed so SQLite cannot recover, and a second connection holding a
// write lock. Either way the first failure message must name the hive, its file and SQLite's text.
TEST_F(RegistryTest, FailuresNameTheHiveAndSqlitesMessage) {
  struct Case {
    const char* name;
    std::function<void(const std::string& file, std::optional<SQLite::Database>* holder)> damage;
    std::vector<std::string> told;
  } cases[] = {
      {"damaged file",
       [](const std::string& file, auto*) {
         std::ofstream(file, std::ios::trunc) << std::string(8192, 'x');
         std::filesystem::remove(file + "-wal");
         std::filesystem::remove(file + "-shm");
       },
       {"HKLM hive ", "HKLM.db: open failed: file is not a database"}},
      {"held by another writer",
       [](const std::string& file, std::optional<SQLite::Database>* holder) {
         holder->emplace(file, SQLite::OPEN_READWRITE);
         (*holder)->exec("BEGIN IMMEDIATE");
       },
       {"HKLM hive ", "HKLM.db: write failed: database is locked", "ms waited in this run"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts clean: reset, a 100 ms busy wait, no hive files, then one create to build a
    // valid hive, then another reset to close it before the damage.
    reg::ResetForTesting();
    reg::SetBusyWaitForTesting(std::chrono::milliseconds(100), std::chrono::milliseconds(100), nullptr);
    const std::string file = reg::HiveFileName(Root::kLocalMachine);
    std::filesystem::remove(file);
    std::filesystem::remove(file + "-wal");
    std::filesystem::remove(file + "-shm");
    Create(Root::kLocalMachine, L"SOFTWARE\\Before");
    reg::ResetForTesting();
    // Declared before the log and kept to the end of the iteration, so the foreign lock lasts
    // through every assertion and is released when the case ends.
    std::optional<SQLite::Database> holder;
    c.damage(file, &holder);
    FailureLog log;
    reg::Key key;
    EXPECT_NE(reg::CreateKey(Root::kLocalMachine, L"SOFTWARE\\After", reg::kKeyAllAccess, &key), Status::kSuccess);
    const auto lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    for (const std::string& part : c.told) EXPECT_NE(lines.front().find(part), std::string::npos) << lines.front();
    EXPECT_NE(lines.front().find(file), std::string::npos) << lines.front();
    // The same failure again is not told again.
    EXPECT_NE(reg::CreateKey(Root::kLocalMachine, L"SOFTWARE\\After", reg::kKeyAllAccess, &key), Status::kSuccess);
    // Counted after the repeated attempt; the third identical failure must add no line.
    const size_t told = log.Lines().size();
    EXPECT_NE(reg::CreateKey(Root::kLocalMachine, L"SOFTWARE\\After", reg::kKeyAllAccess, &key), Status::kSuccess);
    EXPECT_EQ(log.Lines().size(), told);
  }
  // Restores the 30 s busy-wait settings used by the other tests.
  reg::SetBusyWaitForTesting(std::chrono::seconds(30), std::chrono::seconds(30), nullptr);
  // A missing key is no failure.
  FailureLog log;
  // Not finding a key is an ordinary result and is never reported as a failure.
  EXPECT_FALSE(Exists(Root::kCurrentUser, L"Software\\Nowhere"));
  EXPECT_TRUE(log.Lines().empty());
}

// A value past the bound, written into the hive file by another writer, fails its read instead of
// being held whole; the key's other values and a value at the bound stay readable.
TEST_F(RegistryTest, AValuePastTheBoundIsNeitherWrittenNorRead) {
  // 64 bytes under the limit, to show that values near the bound are still accepted.
  const std::string at_bound(reg::kMaxValueBytes - 64, 'a');
  {
    reg::Key key = Create(Root::kCurrentUser, L"Software\\Big");
    ASSERT_EQ(key.SetValue(L"small", ValueType::kBinary, "x"), Status::kSuccess);
    // Gives big a small row first, so the raw UPDATE below has a row to enlarge after the
    // oversized write is refused.
    ASSERT_EQ(key.SetValue(L"big", ValueType::kBinary, "y"), Status::kSuccess);
    ASSERT_EQ(key.SetValue(L"at_bound", ValueType::kBinary, at_bound), Status::kSuccess);
    FailureLog log;
    EXPECT_EQ(key.SetValue(L"big", ValueType::kBinary, std::string(reg::kMaxValueBytes + 1, 'b')),
              Status::kRegistryIoFailed);
    ASSERT_FALSE(log.Lines().empty());
    EXPECT_NE(log.Lines().front().find("too big"), std::string::npos) << log.Lines().front();
  }
  // Closes the registry's connections before the hive is edited directly.
  reg::ResetForTesting();
  {
    // Scoped so this connection closes before the registry reads again.
    SQLite::Database db(reg::HiveFileName(Root::kCurrentUser), SQLite::OPEN_READWRITE);
    // 64 << 20 is 67108864 zero bytes, far past the bound; exactly one row must change.
    EXPECT_EQ(db.exec("UPDATE vals SET data = zeroblob(64 << 20) WHERE fname = 'big'"), 1);
  }
  reg::Key reader;
  ASSERT_EQ(reg::OpenKey(Root::kCurrentUser, L"Software\\Big", reg::kKeyRead, &reader), Status::kSuccess);
  ValueType type = ValueType::kNone;
  std::string data;
  FailureLog log;
  // The oversized value fails with kRegistryIoFailed and is not delivered, even in part: data
  // stays empty.
  EXPECT_EQ(reader.QueryValue(L"big", &type, &data), Status::kRegistryIoFailed);
  EXPECT_TRUE(data.empty());
  ASSERT_FALSE(log.Lines().empty());
  EXPECT_NE(log.Lines().front().find("too big"), std::string::npos) << log.Lines().front();
  ASSERT_EQ(reader.QueryValue(L"small", &type, &data), Status::kSuccess);
  EXPECT_EQ(data, "x");
  ASSERT_EQ(reader.QueryValue(L"at_bound", &type, &data), Status::kSuccess);
  EXPECT_EQ(data.size(), at_bound.size());
}

// The busy-wait budget belongs to the whole run. The pause callback records each wait, and the
// locked hive makes the first write spend the full 30 s.
TEST_F(RegistryTest, ALockedHiveCostsTheRunOneBoundedWait) {
  std::vector<std::chrono::milliseconds> pauses;
  reg::SetBusyWaitForTesting(std::chrono::seconds(30), std::chrono::seconds(30),
                             [&](std::chrono::milliseconds d) { pauses.push_back(d); });
  reg::Key key = Create(Root::kLocalMachine, L"SOFTWARE\\Locked");
  SQLite::Database other(reg::HiveFileName(Root::kLocalMachine), SQLite::OPEN_READWRITE);
  other.exec("BEGIN IMMEDIATE");
  auto waited = [&] {
    std::chrono::milliseconds total{0};
    for (auto d : pauses) total += d;
    return total;
  };
  // The first write waits its 30 s; every later one fails at once: the run's wait is spent.
  EXPECT_EQ(key.SetDword(L"v", 1), Status::kRegistryIoFailed);
  EXPECT_EQ(waited(), std::chrono::seconds(30));
  const size_t after_first = pauses.size();
  // With the budget spent, each later write fails without any further pause.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(key.SetDword(L"v", 1), Status::kRegistryIoFailed);
  EXPECT_EQ(pauses.size(), after_first);
  // Readers are never held by a writer; a free hive is written again.
  std::uint32_t v = 0;
  // A reader is not blocked by the writer's lock; the value is absent because no write succeeded.
  EXPECT_EQ(key.ReadDword(L"v", &v), Status::kFileNotFound);
  other.exec("COMMIT");
  // Once the other connection commits, writes succeed again even though the wait budget is spent.
  EXPECT_EQ(key.SetDword(L"v", 2), Status::kSuccess);
  reg::SetBusyWaitForTesting(std::chrono::seconds(30), std::chrono::seconds(30), nullptr);
}

// Byte helpers: strings use two bytes per character, low byte first, plus a two-byte terminator.
// Reading stops at the first terminator, and an odd length gives nullopt. Multi-strings terminate
// each entry and add one final empty entry, so {"a","b"} is 10 bytes and a lone terminator is an
// empty list.
TEST_F(RegistryTest, ByteHelpers) {
  EXPECT_EQ(reg::StringToRegSz(L"ab"), Bytes({'a', 0, 'b', 0, 0, 0}));
  EXPECT_EQ(reg::StringToRegSz(L""), Bytes({0, 0}));
  EXPECT_EQ(reg::RegSzToString(Bytes({'a', 0, 0, 0, 'b', 0})), std::optional<std::wstring>(L"a"));
  EXPECT_EQ(reg::RegSzToString(Bytes({'a', 0, 'b'})), std::nullopt);
  EXPECT_EQ(reg::MultiStringToBytes({L"a", L"b"}), Bytes({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}));
  EXPECT_EQ(reg::BytesToMultiString(reg::MultiStringToBytes({L"x", L"yz"})), (std::vector<std::wstring>{L"x", L"yz"}));
  EXPECT_TRUE(reg::BytesToMultiString(Bytes({0, 0})).empty());
  EXPECT_EQ(reg::QwordToBytes(1), Bytes({1, 0, 0, 0, 0, 0, 0, 0}));
}

// Eight threads each write 50 uniquely named values, and t % 3 spreads them over three keys, so
// threads 0, 3 and 6 share T0. All 400 names must survive. A thread whose create fails returns
// early, which shows up as a short total.
TEST_F(RegistryTest, ThreadsShareOneHive) {
  constexpr int kThreads = 8, kPerThread = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        reg::Key key;
        std::wstring path = L"SOFTWARE\\Threads\\T" + std::to_wstring(t % 3);
        if (reg::CreateKey(Root::kLocalMachine, path, reg::kKeyAllAccess, &key) != Status::kSuccess) return;
        key.SetDword(L"v" + std::to_wstring(t) + L"_" + std::to_wstring(i), static_cast<std::uint32_t>(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  size_t total = 0;
  for (int k = 0; k < 3; ++k) {
    reg::Key key;
    ASSERT_EQ(reg::OpenKey(Root::kLocalMachine, L"SOFTWARE\\Threads\\T" + std::to_wstring(k), reg::kKeyRead, &key),
              Status::kSuccess);
    std::vector<std::wstring> names;
    ASSERT_EQ(key.ValueNames(&names), Status::kSuccess);
    total += names.size();
  }
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kPerThread));
}

// Child mode: writes `count` values named <tag>_<i> and creates one key per value.
int RunWriter(const char* tag, int count) {
  // Messages go to stderr so a failing child explains itself in the test output.
  reg::SetFailureSink([](const std::string& message) { std::fprintf(stderr, "writer: %s\n", message.c_str()); });
  // Each pass reopens the shared key through CreateKey, adds one qword, and creates one sub-key
  // under K. Return codes 2, 3 and 4 name the step that failed.
  for (int i = 0; i < count; ++i) {
    std::wstring name = std::wstring(tag, tag + strlen(tag)) + L"_" + std::to_wstring(i);
    reg::Key key;
    if (reg::CreateKey(Root::kLocalMachine, L"SOFTWARE\\Shared", reg::kKeyAllAccess, &key) != Status::kSuccess)
      return 2;
    if (key.SetQword(name, static_cast<std::uint64_t>(i)) != Status::kSuccess) return 3;
    reg::Key sub;
    if (reg::CreateKey(key, L"K\\" + name, reg::kKeyAllAccess, &sub) != Status::kSuccess) return 4;
  }
  return 0;
}

// Starts a copy of this binary in writer mode with tag and count as arguments, inheriting the
// parent's environment. Returns -1 if the spawn fails.
pid_t SpawnWriter(const char* tag, int count) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string n = std::to_string(count);
  std::vector<char*> argv = {self.data(), const_cast<char*>("--registry-writer"), const_cast<char*>(tag), n.data(),
                             nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Two writers of 150 entries each must leave 300 values and 300 sub-keys, with each writer's last
// value intact.
TEST_F(RegistryTest, TwoProcessesWritingOneHiveLoseNothing) {
  constexpr int kCount = 150;
  // Both children start on a fresh hive, so they also race to create it.
  pid_t a = SpawnWriter("a", kCount);
  pid_t b = SpawnWriter("b", kCount);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  for (pid_t pid : {a, b}) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  reg::Key key;
  ASSERT_EQ(reg::OpenKey(Root::kLocalMachine, L"SOFTWARE\\Shared", reg::kKeyRead, &key), Status::kSuccess);
  std::vector<std::wstring> names;
  ASSERT_EQ(key.ValueNames(&names), Status::kSuccess);
  EXPECT_EQ(names.size(), 2u * kCount);
  reg::Key k;
  ASSERT_EQ(reg::OpenKey(key, L"K", reg::kKeyRead, &k), Status::kSuccess);
  ASSERT_EQ(k.SubKeyNames(&names), Status::kSuccess);
  EXPECT_EQ(names.size(), 2u * kCount);
  for (const char* tag : {"a", "b"}) {
    std::uint64_t q = 0;
    std::wstring last = std::wstring(tag, tag + 1) + L"_" + std::to_wstring(kCount - 1);
    ASSERT_EQ(key.ReadQword(last, &q), Status::kSuccess);
    EXPECT_EQ(q, static_cast<std::uint64_t>(kCount - 1));
  }
}

// The parent writes a_2 = 99 and reads before any writer runs. Round 0 (count 3) then rewrites a_0
// to a_2, so a_2 becomes 2; round 1 (count 4) adds a_3 = 3. Both GetValue and the older handle
// must see these at once.
TEST_F(RegistryTest, ReadsSeeAnotherProcessesWritesAtOnce) {
  // This process reads first, so its connection and statements exist before the other writes.
  reg::Key shared = Create(Root::kLocalMachine, L"SOFTWARE\\Shared");
  ValueType type = ValueType::kNone;
  std::string data;
  ASSERT_EQ(shared.SetQword(L"a_2", 99), Status::kSuccess);
  EXPECT_EQ(reg::GetValue(Root::kLocalMachine, L"SOFTWARE\\Shared", reg::kKeyRead, L"a_2", &type, &data),
            Status::kSuccess);
  // a_3 is absent here, so a later successful read of a_3 can only come from the other process.
  EXPECT_EQ(shared.QueryValue(L"a_3", &type, &data), Status::kFileNotFound);
  for (int round = 0; round < 2; ++round) {
    pid_t writer = SpawnWriter("a", 3 + round);
    ASSERT_GT(writer, 0);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::wstring last = L"a_" + std::to_wstring(2 + round);
    ASSERT_EQ(reg::GetValue(Root::kLocalMachine, L"SOFTWARE\\Shared", reg::kKeyRead, last, &type, &data),
              Status::kSuccess);
    EXPECT_EQ(data, reg::QwordToBytes(2 + round));
    std::uint64_t q = 0;
    ASSERT_EQ(shared.ReadQword(last, &q), Status::kSuccess);
    EXPECT_EQ(q, static_cast<std::uint64_t>(2 + round));
  }
}

// GetValue answers as OpenKey followed by QueryValue.
TEST_F(RegistryTest, GetValueMatchesOpenThenQuery) {
  // Data for each case: a machine key, an empty binary value in HKCU, a class key under HKLM, and
  // a pre-redirected 32-bit key.
  Create(Root::kLocalMachine, L"SOFTWARE\\Vendor\\App").SetQword(L"Count", 7);
  Create(Root::kCurrentUser, L"Software\\Vendor").SetValue(L"Empty", ValueType::kBinary, "");
  Create(Root::kLocalMachine, L"SOFTWARE\\Classes\\.pn").SetValue(L"", ValueType::kSz, reg::StringToRegSz(L"m"));
  Create(Root::kLocalMachine, L"SOFTWARE\\WOW6432Node\\Vendor").SetQword(L"Bits", 32);
  struct Case {
    Root root;
    std::wstring path;
    reg::Access access;
    std::wstring name;
  } cases[] = {
      {Root::kLocalMachine, L"SOFTWARE\\Vendor\\App", reg::kKeyRead, L"count"},
      {Root::kLocalMachine, L"software\\vendor\\app\\", reg::kKeyRead, L"Count"},
      {Root::kLocalMachine, L"SOFTWARE\\Vendor\\App", reg::kKeyRead, L"Missing"},
      {Root::kLocalMachine, L"SOFTWARE\\Vendor\\None", reg::kKeyRead, L"Count"},
      {Root::kLocalMachine, L"SOFTWARE\\Vendor\\App", reg::kKeySetValue, L"Count"},
      {Root::kLocalMachine, L"SOFTWARE\\Vendor\\None", reg::kKeySetValue, L"Count"},
      {Root::kLocalMachine, L"\\SOFTWARE", reg::kKeyRead, L"Count"},
      {Root::kLocalMachine, L"SOFTWARE\\\\Vendor", reg::kKeyRead, L"Count"},
      {Root::kLocalMachine, L"SOFTWARE\\Vendor", reg::kKeyRead | reg::kKeyWow64_32Key, L"Bits"},
      {Root::kLocalMachine, L"SOFTWARE\\Vendor", reg::kKeyRead | reg::kKeyWow64_64Key, L"Bits"},
      {Root::kCurrentUser, L"Software\\Vendor", reg::kKeyRead, L"Empty"},
      {Root::kCurrentUser, L"", reg::kKeyRead, L"Empty"},
      {Root::kClassesRoot, L".pn", reg::kKeyRead, L""},
      {Root::kClassesRoot, L".none", reg::kKeyRead, L""},
  };
  // Each case covers case folding, a trailing backslash, a missing value or key, write-only
  // access, a bad path, both views, the root itself or the classes root. GetValue must match
  // OpenKey followed by QueryValue in status, type and data.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path.begin(), c.path.end()) + " / " + std::string(c.name.begin(), c.name.end()));
    ValueType want_type = ValueType::kNone, got_type = ValueType::kNone;
    // Both sides start with the same sentinel, so an output left untouched on failure must also
    // match.
    std::string want_data = "unset", got_data = "unset";
    reg::Key key;
    Status want = reg::OpenKey(c.root, c.path, c.access, &key);
    if (want == Status::kSuccess) want = key.QueryValue(c.name, &want_type, &want_data);
    Status got = reg::GetValue(c.root, c.path, c.access, c.name, &got_type, &got_data);
    EXPECT_EQ(got, want);
    EXPECT_EQ(got_type, want_type);
    EXPECT_EQ(got_data, want_data);
  }
}

}  // namespace

// The child modes are checked by exact argument count before gtest starts, so gtest never sees
// their flags. The writer count is read with atoi.
int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--registry-writer") == 0) return RunWriter(argv[2], std::atoi(argv[3]));
  if (argc == 2 && std::strcmp(argv[1], "--registry-unprivileged") == 0) return RunUnprivileged();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
