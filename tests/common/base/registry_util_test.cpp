/*
 * Tests the registry helpers on the ScopedMachine registry. Raw values with exact types and bytes
 * are written through the platform layer and read back through the base helpers. The tests fix how
 * strings and QWORDs are accepted or rejected, how empty names and texts are written, how failures
 * from the write fault hook become false, and how value lists and key trees are deleted. TearDown
 * clears the hook and resets the registry, so a fault set in one test cannot reach the next.
 */
#include "src/common/base/registry_util.h"

#include <cwchar>
#include <optional>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "tests/support/scoped_machine.h"

namespace reg = platform::registry;

namespace {

class RegistryUtilTest : public ::testing::Test {
 protected:
  void TearDown() override {
    reg::SetWriteFaultHookForTesting(nullptr);
    reg::ResetForTesting();
  }
  // Creates the key if needed and stores the given bytes under the given type, without the base
  // helpers' checks, so the readers can be fed malformed values.
  void SetRaw(base::RegRoot root, const std::wstring& key, const std::wstring& name, reg::ValueType type,
              const std::string& data) {
    reg::Key k;
    ASSERT_EQ(reg::CreateKey(root, key, reg::kKeyAllAccess, &k), reg::Status::kSuccess);
    ASSERT_EQ(k.SetValue(name, type, data), reg::Status::kSuccess);
  }
  // True only if the key opens for reading.
  bool KeyExists(base::RegRoot root, const std::wstring& key) {
    reg::Key k;
    return reg::OpenKey(root, key, reg::kKeyRead, &k) == reg::Status::kSuccess;
  }
  test_support::ScopedMachine machine_;
};

// Narrows each int to one char; used to build malformed string data byte by byte.
std::string Raw(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST_F(RegistryUtilTest, ReadStringFollowsTheRawValueRules) {
  struct Case {
    const char* what;
    reg::ValueType type;
    std::string data;
    std::wstring expected;
  };
  const std::wstring def = L"dflt";
  // String data is read in 2-byte units. It is accepted only if its size is even and it contains a
  // NUL unit, and the text ends at the first NUL. Types other than kSz and kExpandSz give the
  // default. For example, {'a',0,0,0,'b',0,0,0} is the units a, NUL, b, NUL, so the result is "a".
  const Case cases[] = {
      {"plain text", reg::ValueType::kSz, reg::StringToRegSz(L"C:\\Games"), L"C:\\Games"},
      {"one NUL is empty text", reg::ValueType::kSz, Raw({0, 0}), L""},
      {"no NUL", reg::ValueType::kSz, Raw({'a', 0, 'b', 0}), def},
      {"odd size", reg::ValueType::kSz, Raw({'a', 0, 0, 0, 0}), def},
      {"single byte", reg::ValueType::kSz, Raw({0}), def},
      {"zero bytes", reg::ValueType::kSz, "", def},
      {"expand stays unexpanded", reg::ValueType::kExpandSz, reg::StringToRegSz(L"%TEMP%\\x"), L"%TEMP%\\x"},
      {"text up to first NUL", reg::ValueType::kSz, Raw({'a', 0, 0, 0, 'b', 0, 0, 0}), L"a"},
      {"binary", reg::ValueType::kBinary, reg::StringToRegSz(L"x"), def},
      {"dword", reg::ValueType::kDword, reg::DwordToBytes(1), def},
      {"multi", reg::ValueType::kMultiSz, reg::MultiStringToBytes({L"x"}), def},
      {"non-ASCII", reg::ValueType::kSz, reg::StringToRegSz(L"游戏 ü"), L"游戏 ü"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own value name, v0, v1 and so on, so no case overwrites another.
    const std::wstring name = L"v" + std::to_wstring(i++);
    SetRaw(base::kHkeyLocalMachine, L"SOFTWARE\\T", name, c.type, c.data);
    EXPECT_EQ(base::RegReadString(base::kHkeyLocalMachine, L"SOFTWARE\\T", name, def), c.expected);
  }
  EXPECT_EQ(base::RegReadString(base::kHkeyLocalMachine, L"SOFTWARE\\T", L"absent", def), def);
  EXPECT_EQ(base::RegReadString(base::kHkeyLocalMachine, L"SOFTWARE\\Nothing", L"v0", def), def);
  // The same key and name under HKCU do not exist, which shows the hives are separate.
  EXPECT_EQ(base::RegReadString(base::kHkeyCurrentUser, L"SOFTWARE\\T", L"v0", def), def);  // other hive
}

TEST_F(RegistryUtilTest, ReadQwordAcceptsOnlyQwords) {
  // Only an 8-byte kQword is read. A DWORD, a kQword holding 4 bytes and a string all give the
  // default 1.
  SetRaw(base::kHkeyCurrentUser, L"S", L"q", reg::ValueType::kQword, reg::QwordToBytes(0xfffffffffffffffeull));
  SetRaw(base::kHkeyCurrentUser, L"S", L"d", reg::ValueType::kDword, reg::DwordToBytes(7));
  SetRaw(base::kHkeyCurrentUser, L"S", L"short", reg::ValueType::kQword, reg::DwordToBytes(7));
  SetRaw(base::kHkeyCurrentUser, L"S", L"s", reg::ValueType::kSz, reg::StringToRegSz(L"7"));
  EXPECT_EQ(base::RegReadQword(base::kHkeyCurrentUser, L"S", L"q", 1), 0xfffffffffffffffeull);
  EXPECT_EQ(base::RegReadQword(base::kHkeyCurrentUser, L"S", L"d", 1), 1u);
  EXPECT_EQ(base::RegReadQword(base::kHkeyCurrentUser, L"S", L"short", 1), 1u);
  EXPECT_EQ(base::RegReadQword(base::kHkeyCurrentUser, L"S", L"s", 1), 1u);
  EXPECT_EQ(base::RegReadQword(base::kHkeyCurrentUser, L"S", L"none", 9), 9u);
  EXPECT_EQ(base::RegReadQword(base::kHkeyCurrentUser, L"Missing", L"q", 9), 9u);
}

TEST_F(RegistryUtilTest, WritesCreateKeysAndStoreNulTerminatedText) {
  ASSERT_TRUE(base::RegWriteString(base::kHkeyLocalMachine, L"SOFTWARE\\A\\B\\C", L"Path", L"C:\\x"));
  reg::Key k;
  ASSERT_EQ(reg::OpenKey(base::kHkeyLocalMachine, L"SOFTWARE\\A\\B\\C", reg::kKeyRead, &k), reg::Status::kSuccess);
  reg::ValueType type;
  std::string data;
  ASSERT_EQ(k.QueryValue(L"Path", &type, &data), reg::Status::kSuccess);
  EXPECT_EQ(type, reg::ValueType::kSz);
  EXPECT_EQ(data, reg::StringToRegSz(L"C:\\x"));  // 2 x (4 + 1) bytes

  // The text's NUL-terminated length decides what is written.
  ASSERT_TRUE(base::RegWriteString(base::kHkeyLocalMachine, L"SOFTWARE\\A", L"Cut", std::wstring(L"ab\0cd", 5)));
  // Writing stops at the embedded NUL, so only "ab" is stored and read back.
  EXPECT_EQ(base::RegReadString(base::kHkeyLocalMachine, L"SOFTWARE\\A", L"Cut", L"-"), L"ab");

  ASSERT_TRUE(base::RegWriteQword(base::kHkeyCurrentUser, L"X\\Y", L"Q", 42));
  EXPECT_EQ(base::RegReadQword(base::kHkeyCurrentUser, L"X\\Y", L"Q", 0), 42u);
  ASSERT_EQ(reg::OpenKey(base::kHkeyCurrentUser, L"X\\Y", reg::kKeyRead, &k), reg::Status::kSuccess);
  ASSERT_EQ(k.QueryValue(L"Q", &type, &data), reg::Status::kSuccess);
  EXPECT_EQ(type, reg::ValueType::kQword);
}

TEST_F(RegistryUtilTest, DefaultValueRules) {
  // The existing default value "keep" shows whether the empty write below touched it.
  SetRaw(base::kHkeyCurrentUser, L"K", L"", reg::ValueType::kSz, reg::StringToRegSz(L"keep"));
  // Empty name and empty text: nothing written, true.
  EXPECT_TRUE(base::RegWriteString(base::kHkeyCurrentUser, L"K", L"", L""));
  EXPECT_EQ(base::RegReadString(base::kHkeyCurrentUser, L"K", L"", L"-"), L"keep");
  // Empty name and a text: the key's default value.
  EXPECT_TRUE(base::RegWriteString(base::kHkeyCurrentUser, L"K", L"", L"new"));
  EXPECT_EQ(base::RegReadString(base::kHkeyCurrentUser, L"K", L"", L"-"), L"new");
  // An empty text with a name is a one-NUL value.
  EXPECT_TRUE(base::RegWriteString(base::kHkeyCurrentUser, L"K", L"e", L""));
  EXPECT_EQ(base::RegReadString(base::kHkeyCurrentUser, L"K", L"e", L"-"), L"");
}

TEST_F(RegistryUtilTest, WriteFailuresReturnFalse) {
  // The hook refuses key creation and value writes but lets everything else through. Both write
  // helpers must then return false and leave no key behind.
  reg::SetWriteFaultHookForTesting([](reg::WriteOp op, reg::Root, std::wstring_view, std::wstring_view) {
    return op == reg::WriteOp::kCreateKey || op == reg::WriteOp::kSetValue ? reg::Status::kAccessDenied
                                                                            : reg::Status::kSuccess;
  });
  EXPECT_FALSE(base::RegWriteString(base::kHkeyLocalMachine, L"SOFTWARE\\New", L"v", L"x"));
  EXPECT_FALSE(base::RegWriteQword(base::kHkeyLocalMachine, L"SOFTWARE\\New", L"v", 1));
  EXPECT_FALSE(KeyExists(base::kHkeyLocalMachine, L"SOFTWARE\\New"));
}

TEST_F(RegistryUtilTest, QwordValueExistsLooksOnlyAtMachineQwords) {
  SetRaw(base::kHkeyLocalMachine, L"SOFTWARE\\P", L"q", reg::ValueType::kQword, reg::QwordToBytes(0));
  SetRaw(base::kHkeyLocalMachine, L"SOFTWARE\\P", L"d", reg::ValueType::kDword, reg::DwordToBytes(0));
  SetRaw(base::kHkeyCurrentUser, L"SOFTWARE\\P", L"u", reg::ValueType::kQword, reg::QwordToBytes(0));
  EXPECT_TRUE(base::RegQwordValueExists(L"SOFTWARE\\P", L"q"));
  // A DWORD at the same key does not count, and neither does an HKCU QWORD.
  EXPECT_FALSE(base::RegQwordValueExists(L"SOFTWARE\\P", L"d"));
  EXPECT_FALSE(base::RegQwordValueExists(L"SOFTWARE\\P", L"u"));
  EXPECT_FALSE(base::RegQwordValueExists(L"SOFTWARE\\None", L"q"));

  // The one-read form agrees with RegQwordValueExists and then RegReadQword.
  SetRaw(base::kHkeyLocalMachine, L"SOFTWARE\\P", L"seven", reg::ValueType::kQword, reg::QwordToBytes(7));
  // This kQword holds only 4 bytes, so it exists but reads back as the default, as RegReadQword
  // does.
  SetRaw(base::kHkeyLocalMachine, L"SOFTWARE\\P", L"short", reg::ValueType::kQword, std::string(4, '\1'));
  for (const wchar_t* name : {L"q", L"d", L"u", L"seven", L"short", L"missing"}) {
    SCOPED_TRACE(std::string(name, name + wcslen(name)));
    std::optional<std::uint64_t> got = base::RegReadQwordIfExists(L"SOFTWARE\\P", name, 5);
    // For each name, has_value must match RegQwordValueExists, and any value must match
    // RegReadQword.
    ASSERT_EQ(got.has_value(), base::RegQwordValueExists(L"SOFTWARE\\P", name));
    if (got) {
      EXPECT_EQ(*got, base::RegReadQword(base::kHkeyLocalMachine, L"SOFTWARE\\P", name, 5));
    }
  }
  EXPECT_EQ(base::RegReadQwordIfExists(L"SOFTWARE\\P", L"seven", 5), std::optional<std::uint64_t>(7));
  EXPECT_EQ(base::RegReadQwordIfExists(L"SOFTWARE\\P", L"short", 5), std::optional<std::uint64_t>(5));
}

TEST_F(RegistryUtilTest, DeleteValues) {
  for (const wchar_t* n : {L"a", L"b", L"c"}) {
    SetRaw(base::kHkeyCurrentUser, L"D", n, reg::ValueType::kQword, reg::QwordToBytes(1));
  }
  // The values live under HKCU. A missing name is not a failure, and a missing key is not one
  // either.
  EXPECT_TRUE(base::RegDeleteValues(L"D", {L"a", L"missing", L"c"}));
  EXPECT_EQ(base::RegReadQword(base::kHkeyCurrentUser, L"D", L"a", 0), 0u);
  EXPECT_EQ(base::RegReadQword(base::kHkeyCurrentUser, L"D", L"b", 0), 1u);
  EXPECT_TRUE(base::RegDeleteValues(L"NoSuchKey", {L"a"}));

  // A failure on one name makes the result false; the other names are still deleted.
  SetRaw(base::kHkeyCurrentUser, L"D", L"x", reg::ValueType::kQword, reg::QwordToBytes(1));
  // The hook fails only the write operation on value name b.
  reg::SetWriteFaultHookForTesting([](reg::WriteOp, reg::Root, std::wstring_view, std::wstring_view value) {
    return value == L"b" ? reg::Status::kAccessDenied : reg::Status::kSuccess;
  });
  // b fails and stays, but x after it is still deleted.
  EXPECT_FALSE(base::RegDeleteValues(L"D", {L"b", L"x"}));
  EXPECT_EQ(base::RegReadQword(base::kHkeyCurrentUser, L"D", L"b", 0), 1u);
  EXPECT_EQ(base::RegReadQword(base::kHkeyCurrentUser, L"D", L"x", 0), 0u);
}

TEST_F(RegistryUtilTest, DeleteKeyTree) {
  // P2 shares a prefix with P, so deleting P must not touch it.
  for (const wchar_t* k : {L"SOFTWARE\\M\\P\\A\\1", L"SOFTWARE\\M\\P\\A\\2", L"SOFTWARE\\M\\P\\B", L"SOFTWARE\\M\\P2"}) {
    ASSERT_TRUE(base::RegWriteQword(base::kHkeyLocalMachine, k, L"v", 1));
  }
  // The trailing backslash is accepted, and the whole P subtree is removed.
  EXPECT_TRUE(base::RegDeleteKeyTree(base::kHkeyLocalMachine, L"SOFTWARE\\M\\P\\"));
  EXPECT_FALSE(KeyExists(base::kHkeyLocalMachine, L"SOFTWARE\\M\\P"));
  EXPECT_TRUE(KeyExists(base::kHkeyLocalMachine, L"SOFTWARE\\M\\P2"));
  EXPECT_TRUE(base::RegDeleteKeyTree(base::kHkeyLocalMachine, L"SOFTWARE\\M\\P"));  // already gone
  EXPECT_TRUE(base::RegDeleteKeyTree(base::kHkeyLocalMachine, L"SOFTWARE\\M\\P2"));  // no sub-keys
  EXPECT_FALSE(KeyExists(base::kHkeyLocalMachine, L"SOFTWARE\\M\\P2"));

  // The empty sub-key is refused and the root keeps its keys.
  EXPECT_FALSE(base::RegDeleteKeyTree(base::kHkeyLocalMachine, L""));
  EXPECT_TRUE(KeyExists(base::kHkeyLocalMachine, L"SOFTWARE\\M"));

  // A sub-key that cannot be deleted stops the walk and reports false; the rest stays.
  ASSERT_TRUE(base::RegWriteQword(base::kHkeyCurrentUser, L"T\\A\\Stuck", L"v", 1));
  ASSERT_TRUE(base::RegWriteQword(base::kHkeyCurrentUser, L"T\\B", L"v", 1));
  // Only deleting T\A\Stuck is refused.
  reg::SetWriteFaultHookForTesting([](reg::WriteOp op, reg::Root, std::wstring_view key, std::wstring_view) {
    return op == reg::WriteOp::kDeleteKey && key == L"T\\A\\Stuck" ? reg::Status::kAccessDenied
                                                                    : reg::Status::kSuccess;
  });
  // The walk reaches A before B, so the failure under A ends it with B untouched.
  EXPECT_FALSE(base::RegDeleteKeyTree(base::kHkeyCurrentUser, L"T"));
  EXPECT_TRUE(KeyExists(base::kHkeyCurrentUser, L"T\\A\\Stuck"));
  EXPECT_TRUE(KeyExists(base::kHkeyCurrentUser, L"T\\B"));  // stopped before B
}

}  // namespace
