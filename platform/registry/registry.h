// The registry: hives, keys and typed values with Windows semantics.
//
// Each hive is one SQLite database under MachineStateDir("registry"): HKLM is one file
// (HKLM.db, mode 0644), HKCU one file per user (users/<platform::machine::UserName()>/HKCU.db, in a
// folder owned by that user, mode 0600). HKCR is the merged view of the
// Software\Classes keys of both hives: reads see HKCU's first, then HKLM's; writes go to
// HKLM's. Key paths and value names compare without case. Values keep their type and raw
// bytes, exactly as the caller set them (REG_SZ is UTF-16LE with its NUL when written by
// the helpers below, but nothing stops a caller from storing odd sizes or no NUL).
//
// The 32-bit view redirects HKLM\SOFTWARE to HKLM\SOFTWARE\WOW6432Node.
// Several processes may share a hive; every write is its own transaction.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::registry {

// Windows error codes, as the registry functions return them.
enum class Status : std::int32_t {
  kSuccess = 0,               // ERROR_SUCCESS
  kFileNotFound = 2,          // ERROR_FILE_NOT_FOUND: key or value missing
  kAccessDenied = 5,          // ERROR_ACCESS_DENIED: rights missing, hive read-only, key has sub-keys
  kInvalidHandle = 6,         // ERROR_INVALID_HANDLE: key not open
  kInvalidParameter = 87,     // ERROR_INVALID_PARAMETER
  kBadPathname = 161,         // ERROR_BAD_PATHNAME: empty path component, leading backslash
  kMoreData = 234,            // ERROR_MORE_DATA: buffer too small
  kNoMoreItems = 259,         // ERROR_NO_MORE_ITEMS: enumeration finished
  kRegistryIoFailed = 1016,   // ERROR_REGISTRY_IO_FAILED: the hive file could not be read/written
  kKeyDeleted = 1018,         // ERROR_KEY_DELETED: the open key was deleted meanwhile
};

inline constexpr std::int32_t ToCode(Status s) { return static_cast<std::int32_t>(s); }
const char* StatusName(Status s);

// Value types with their Windows numbers; other numbers are stored as given.
enum class ValueType : std::uint32_t {
  kNone = 0,       // REG_NONE
  kSz = 1,         // REG_SZ
  kExpandSz = 2,   // REG_EXPAND_SZ
  kBinary = 3,     // REG_BINARY
  kDword = 4,      // REG_DWORD
  kMultiSz = 7,    // REG_MULTI_SZ
  kQword = 11,     // REG_QWORD
};

enum class Root { kClassesRoot, kCurrentUser, kLocalMachine };

// Access rights (REGSAM), Windows numbers.
using Access = std::uint32_t;
inline constexpr Access kKeyQueryValue = 0x0001;
inline constexpr Access kKeySetValue = 0x0002;
inline constexpr Access kKeyCreateSubKey = 0x0004;
inline constexpr Access kKeyEnumerateSubKeys = 0x0008;
inline constexpr Access kKeyNotify = 0x0010;
inline constexpr Access kKeyCreateLink = 0x0020;
inline constexpr Access kKeyWow64_64Key = 0x0100;
inline constexpr Access kKeyWow64_32Key = 0x0200;
inline constexpr Access kKeyRead = 0x20019;       // KEY_READ
inline constexpr Access kKeyWrite = 0x20006;      // KEY_WRITE
inline constexpr Access kKeyAllAccess = 0xF003F;  // KEY_ALL_ACCESS

// The largest value a hive holds (data and name together): a larger one is neither written nor
// read (kRegistryIoFailed, with a failure line), so a hive file that another writer filled can
// not make a reader hold more than this.
inline constexpr int kMaxValueBytes = 16 << 20;

// Result of CreateKey.
enum class Disposition { kCreatedNewKey = 1, kOpenedExistingKey = 2 };

// An open key (RAII; closing never fails). Operations on a key deleted meanwhile
// return kKeyDeleted. A Key may be used from one thread at a time; different Keys
// may be used from any threads.
class Key {
 public:
  Key() = default;
  ~Key() = default;
  Key(Key&&) noexcept = default;
  Key& operator=(Key&&) noexcept = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  bool valid() const { return open_; }
  explicit operator bool() const { return open_; }
  void Close();

  Root root() const { return root_; }
  Access access() const { return access_; }
  // Key path inside its hive as stored (after 32-bit redirection), original case.
  const std::wstring& path() const { return path_; }

  // Windows-shaped query: data null -> *size gets the needed size; *size too small ->
  // kMoreData and *size gets the needed size (no data copied); else data copied and
  // *size set. type may be null. Needs kKeyQueryValue.
  Status QueryValue(std::wstring_view name, ValueType* type, void* data, std::uint32_t* size) const;
  // Whole value.
  Status QueryValue(std::wstring_view name, ValueType* type, std::string* data) const;

  // Needs kKeySetValue. Empty name is the key's default value.
  Status SetValue(std::wstring_view name, ValueType type, std::string_view data);
  Status DeleteValue(std::wstring_view name);

  // Sub-keys in case-insensitive name order; values in the order they were first set.
  // Needs kKeyEnumerateSubKeys / kKeyQueryValue. kNoMoreItems past the end.
  Status EnumKey(std::uint32_t index, std::wstring* name) const;
  Status EnumValue(std::uint32_t index, std::wstring* name, ValueType* type = nullptr,
                   std::string* data = nullptr) const;
  Status SubKeyNames(std::vector<std::wstring>* names) const;
  Status ValueNames(std::vector<std::wstring>* names) const;

  // Convenience: typed values (set as REG_SZ with NUL, REG_DWORD, REG_QWORD, REG_MULTI_SZ).
  Status SetString(std::wstring_view name, std::wstring_view text);
  Status SetDword(std::wstring_view name, std::uint32_t value);
  Status SetQword(std::wstring_view name, std::uint64_t value);
  Status SetMultiString(std::wstring_view name, const std::vector<std::wstring>& items);
  // Strict readers: kInvalidParameter (type/size mismatch) where the bytes do not decode.
  Status ReadString(std::wstring_view name, std::wstring* text) const;  // REG_SZ/REG_EXPAND_SZ
  Status ReadDword(std::wstring_view name, std::uint32_t* value) const;
  Status ReadQword(std::wstring_view name, std::uint64_t* value) const;

 private:
  friend struct KeyAccess;
  bool open_ = false;
  Root root_ = Root::kLocalMachine;
  Access access_ = 0;
  std::wstring path_;         // physical path in the hive (HKCR: below Software\Classes)
  std::uint64_t key_id_ = 0;  // identity of the key row (HKCR: the HKLM one, 0 when absent)
  std::uint64_t user_id_ = 0; // HKCR: the HKCU one, 0 when absent
};

// RegOpenKeyEx: empty sub_key opens the root itself. A trailing backslash is ignored.
Status OpenKey(Root root, std::wstring_view sub_key, Access access, Key* out);
Status OpenKey(const Key& parent, std::wstring_view sub_key, Access access, Key* out);
// RegGetValue: the value `name` of sub_key, as OpenKey(root, sub_key, access) followed by
// Key::QueryValue would give it, read in one statement per hive.
Status GetValue(Root root, std::wstring_view sub_key, Access access, std::wstring_view name, ValueType* type,
                std::string* data);
// RegCreateKeyEx: creates the key and every missing key on its path; opens an existing one.
Status CreateKey(Root root, std::wstring_view sub_key, Access access, Key* out,
                 Disposition* disposition = nullptr);
Status CreateKey(const Key& parent, std::wstring_view sub_key, Access access, Key* out,
                 Disposition* disposition = nullptr);
// RegDeleteKeyEx: refuses (kAccessDenied) when the key has sub-keys; deletes its values.
// view is kKeyWow64_32Key, kKeyWow64_64Key or 0.
Status DeleteKey(Root root, std::wstring_view sub_key, Access view = 0);
Status DeleteKey(const Key& parent, std::wstring_view sub_key);
// RegDeleteTree: deletes the key's sub-keys and values, and the key itself when sub_key is
// not empty. A missing key is kFileNotFound.
Status DeleteTree(Root root, std::wstring_view sub_key, Access view = 0);
Status DeleteTree(const Key& parent, std::wstring_view sub_key);

// Byte helpers for callers that set/query raw data.
std::string StringToRegSz(std::wstring_view text);  // UTF-16LE plus a NUL
// Text up to the first NUL; nullopt when the size is odd. (No NUL needed.)
std::optional<std::wstring> RegSzToString(std::string_view bytes);
std::string MultiStringToBytes(const std::vector<std::wstring>& items);  // a\0b\0\0
std::vector<std::wstring> BytesToMultiString(std::string_view bytes);
std::string DwordToBytes(std::uint32_t v);
std::string QwordToBytes(std::uint64_t v);

// The hive file of a root (HKCR has none: it is a view).
std::string HiveFileName(Root root);

// Test hook: called before each write (set value, delete value, create/delete key) with the
// root, the physical key path and the value name; a non-success result is returned to the
// caller instead of writing. Pass nullptr to remove.
enum class WriteOp { kSetValue, kDeleteValue, kCreateKey, kDeleteKey };
using WriteFaultHook =
    std::function<Status(WriteOp op, Root root, std::wstring_view key_path, std::wstring_view value_name)>;
void SetWriteFaultHookForTesting(WriteFaultHook hook);

// Where the registry tells why a hive failed: which hive and file, what was being done and
// SQLite's own message (a damaged file, a full disk, a lock held too long), each distinct message
// once. Missing keys and values are no failures and are not told. The installer sends it to its
// log; nullptr removes it.
using FailureSink = std::function<void(const std::string& message)>;
void SetFailureSink(FailureSink sink);

// A hive locked by another process is waited for at most 30 s per operation and 30 s in all per
// process; once that is spent, an operation that finds a hive locked fails at once. Tests shorten
// the limits and replace the pause (nullptr: really sleep); the time spent starts again at 0.
void SetBusyWaitForTesting(std::chrono::milliseconds per_operation, std::chrono::milliseconds per_run,
                           std::function<void(std::chrono::milliseconds)> sleep);

// Drops the cached hive connections (tests only, after changing the machine root) and forgets
// the time waited on locked hives and the messages told.
void ResetForTesting();

}  // namespace platform::registry
