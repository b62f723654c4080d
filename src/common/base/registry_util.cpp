/*
 * Wraps the platform registry calls with the header's access masks and turns their status codes
 * into defaults, bools or an optional. String values are checked as UTF-16LE ending in a NUL and
 * are cut at their first NUL. QWORD values are decoded from exactly eight little-endian bytes.
 * Every public function holds a ScopedConsoleUserRegistry while it runs, every write opens its key
 * through OpenForWrite, and key trees are removed depth-first by recursion.
 */
#include "src/common/base/registry_util.h"

#include <vector>

#include "platform/text/text.h"

namespace base {

namespace reg = platform::registry;
using reg::Status;
using reg::ValueType;

namespace {

// Opens for a write; creates the key when it cannot be opened, and tries the plain open once
// more when the creation fails too.
bool OpenForWrite(RegRoot root, std::wstring_view sub_key, reg::Key* key) {
  // Makes three attempts in order: open with write rights, create with read-write rights, then
  // open again. The key is usable when any of them succeeds.
  if (reg::OpenKey(root, sub_key, kRegWriteAccess, key) == Status::kSuccess) return true;
  if (reg::CreateKey(root, sub_key, kRegCreateAccess, key) == Status::kSuccess) return true;
  return reg::OpenKey(root, sub_key, kRegWriteAccess, key) == Status::kSuccess;
}

// Cuts at the first embedded NUL, so L"ab\0cd" becomes L"ab"; text without one is returned whole.
std::wstring_view UpToNul(std::wstring_view text) {
  size_t nul = text.find(L'\0');
  return nul == std::wstring_view::npos ? text : text.substr(0, nul);
}

// A REG_QWORD's little-endian bytes; the default when there are not exactly eight.
std::uint64_t QwordOf(const std::string& bytes, std::uint64_t default_value) {
  if (bytes.size() != 8) return default_value;
  std::uint64_t value = 0;
  // Builds the value from byte 7 down to byte 0, so the bytes 01 00 00 00 00 00 00 00 give 1.
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

}  // namespace

std::wstring RegReadString(RegRoot root, std::wstring_view sub_key, std::wstring_view value_name,
                           std::wstring_view default_value) {
  ScopedConsoleUserRegistry scope;
  // The default is cut at its first NUL too, so a failed read looks like a stored value.
  const std::wstring fallback(UpToNul(default_value));
  ValueType type = ValueType::kNone;
  std::string bytes;
  if (reg::GetValue(root, sub_key, kRegReadAccess, value_name, &type, &bytes) != Status::kSuccess) return fallback;
  if (type != ValueType::kSz && type != ValueType::kExpandSz) return fallback;
  // Whole characters only, ending in a NUL.
  const size_t size = bytes.size();
  // Two bytes per UTF-16 unit, ending in a NUL unit: L"ab" stored as 6 bytes passes, while an odd
  // size or fewer than two bytes fails.
  if (size < 2 || size % 2 != 0) return fallback;
  if (bytes[size - 2] != '\0' || bytes[size - 1] != '\0') return fallback;
  std::wstring text = platform::text::Utf16LeToWide(bytes);
  // Text after an inner NUL is dropped, so only the first string is returned.
  return std::wstring(UpToNul(text));
}

std::uint64_t RegReadQword(RegRoot root, std::wstring_view sub_key, std::wstring_view value_name,
                           std::uint64_t default_value) {
  ScopedConsoleUserRegistry scope;
  ValueType type = ValueType::kNone;
  std::string bytes;
  if (reg::GetValue(root, sub_key, kRegReadAccess, value_name, &type, &bytes) != Status::kSuccess) {
    return default_value;
  }
  if (type != ValueType::kQword) return default_value;
  // Only an eight-byte value decodes; a REG_QWORD of any other size also gives the default.
  return QwordOf(bytes, default_value);
}

std::optional<std::uint64_t> RegReadQwordIfExists(std::wstring_view sub_key, std::wstring_view value_name,
                                                  std::uint64_t default_value) {
  ScopedConsoleUserRegistry scope;
  ValueType type = ValueType::kNone;
  std::string bytes;
  // Always reads HKLM. A missing value or another type gives nullopt, while a REG_QWORD of the
  // wrong size gives default_value.
  if (reg::GetValue(kHkeyLocalMachine, sub_key, kRegReadAccess, value_name, &type, &bytes) != Status::kSuccess ||
      type != ValueType::kQword) {
    return std::nullopt;
  }
  return QwordOf(bytes, default_value);
}

bool RegWriteString(RegRoot root, std::wstring_view sub_key, std::wstring_view value_name,
                    std::wstring_view text) {
  ScopedConsoleUserRegistry scope;
  // An empty name with empty text writes nothing and still reports success.
  if (value_name.empty() && text.empty()) return true;
  reg::Key key;
  if (!OpenForWrite(root, sub_key, &key)) return false;
  return key.SetValue(value_name, ValueType::kSz, reg::StringToRegSz(UpToNul(text))) == Status::kSuccess;
}

bool RegWriteQword(RegRoot root, std::wstring_view sub_key, std::wstring_view value_name, std::uint64_t value) {
  ScopedConsoleUserRegistry scope;
  reg::Key key;
  if (!OpenForWrite(root, sub_key, &key)) return false;
  return key.SetValue(value_name, ValueType::kQword, reg::QwordToBytes(value)) == Status::kSuccess;
}

bool RegQwordValueExists(std::wstring_view sub_key, std::wstring_view value_name) {
  ScopedConsoleUserRegistry scope;
  reg::Key key;
  // Passes a null data buffer, so only the type and size are asked for.
  if (reg::OpenKey(kHkeyLocalMachine, sub_key, kRegReadAccess, &key) != Status::kSuccess) return false;
  ValueType type = ValueType::kNone;
  std::uint32_t size = 0;
  return key.QueryValue(value_name, &type, nullptr, &size) == Status::kSuccess && type == ValueType::kQword;
}

bool RegDeleteValues(std::wstring_view sub_key, const std::vector<std::wstring>& value_names) {
  ScopedConsoleUserRegistry scope;
  reg::Key key;
  Status st = reg::OpenKey(kHkeyCurrentUser, sub_key, kRegDeleteAccess, &key);
  // A missing key leaves nothing to delete, which counts as success.
  if (st == Status::kFileNotFound) return true;
  if (st != Status::kSuccess) return false;
  bool ok = true;
  for (const std::wstring& name : value_names) {
    Status del = key.DeleteValue(name);
    // Keeps going after a failure, so one value that cannot be removed does not stop the rest.
    if (del != Status::kSuccess && del != Status::kFileNotFound) ok = false;
  }
  return ok;
}

bool RegDeleteKeyTree(RegRoot root, std::wstring_view sub_key) {
  ScopedConsoleUserRegistry scope;
  if (sub_key.empty()) return false;
  // Tries the direct delete first; sub-keys are enumerated only when that fails.
  if (reg::DeleteKey(root, sub_key) == Status::kSuccess) return true;

  reg::Key key;
  Status st = reg::OpenKey(root, sub_key, kRegReadAccess, &key);
  // A missing key counts as deleted; any other open error gives false.
  if (st != Status::kSuccess) return st == Status::kFileNotFound;

  std::wstring prefix(sub_key);
  // A child's path is sub_key, a backslash and the name, so "A\B" with child "C" gives "A\B\C"; a
  // trailing backslash is not doubled.
  if (prefix.back() != L'\\') prefix += L'\\';
  // Always index 0: each found sub-key is deleted before the next round.
  constexpr size_t kNameChars = 260;
  while (true) {
    std::wstring name;
    if (key.EnumKey(0, &name) != Status::kSuccess || name.size() >= kNameChars) break;
    // A sub-key that cannot be removed would stay at index 0, so the loop stops there, and the
    // final DeleteKey decides the result.
    if (!RegDeleteKeyTree(root, prefix + name)) break;
  }
  key.Close();
  return reg::DeleteKey(root, sub_key) == Status::kSuccess;
}

}  // namespace base
