// The installer's registry helpers: string and QWORD values, existence tests, value and
// key-tree deletion. Reads use the 64-bit view and fall back to the caller's default on any
// failure; writes create a missing key and report by their bool. Nothing here logs or throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"

namespace base {

using RegRoot = platform::registry::Root;
inline constexpr RegRoot kHkeyClassesRoot = RegRoot::kClassesRoot;
inline constexpr RegRoot kHkeyCurrentUser = RegRoot::kCurrentUser;
inline constexpr RegRoot kHkeyLocalMachine = RegRoot::kLocalMachine;

// Access rights of the helpers (Windows numbers).
inline constexpr platform::registry::Access kRegReadAccess = 0x20119;    // KEY_READ | KEY_WOW64_64KEY
inline constexpr platform::registry::Access kRegWriteAccess = 0x20006;   // KEY_WRITE
inline constexpr platform::registry::Access kRegCreateAccess = 0x2001F;  // KEY_READ | KEY_WRITE
inline constexpr platform::registry::Access kRegDeleteAccess = 0xF013F;  // KEY_ALL_ACCESS | KEY_WOW64_64KEY

// The REG_SZ (or REG_EXPAND_SZ, unexpanded) text; the default when the key or value is
// missing, of another type, of an odd size or written without its terminating NUL.
std::wstring RegReadString(RegRoot root, std::wstring_view sub_key, std::wstring_view value_name,
                           std::wstring_view default_value);
// The REG_QWORD value, else the default (a REG_DWORD is not accepted).
std::uint64_t RegReadQword(RegRoot root, std::wstring_view sub_key, std::wstring_view value_name,
                           std::uint64_t default_value);

// Writes a REG_SZ (text up to its first NUL, plus the NUL). Empty name and empty text: nothing
// is written, true.
bool RegWriteString(RegRoot root, std::wstring_view sub_key, std::wstring_view value_name,
                    std::wstring_view text);
bool RegWriteQword(RegRoot root, std::wstring_view sub_key, std::wstring_view value_name, std::uint64_t value);

// True when HKLM sub_key holds value_name as a REG_QWORD.
bool RegQwordValueExists(std::wstring_view sub_key, std::wstring_view value_name);
// In one read: nullopt when RegQwordValueExists would be false, else what RegReadQword(HKLM, ...,
// default_value) gives.
std::optional<std::uint64_t> RegReadQwordIfExists(std::wstring_view sub_key, std::wstring_view value_name,
                                                  std::uint64_t default_value);

// Deletes the named values under HKCU sub_key. A missing key or value counts as deleted; any
// other failure makes the result false while the remaining names are still deleted.
bool RegDeleteValues(std::wstring_view sub_key, const std::vector<std::wstring>& value_names);

// The same under the other names callers use; a hive argument is accepted and not used.
inline bool RegDeleteValue(std::wstring_view sub_key, const std::vector<std::wstring>& value_names) {
  return RegDeleteValues(sub_key, value_names);
}
inline bool RegDeleteValue(RegRoot /*root*/, std::wstring_view sub_key, const std::vector<std::wstring>& value_names) {
  return RegDeleteValues(sub_key, value_names);
}
inline bool RegQwordValueExists(RegRoot /*root*/, std::wstring_view sub_key, std::wstring_view value_name) {
  return RegQwordValueExists(sub_key, value_name);
}

// Deletes the key and all its sub-keys. A missing key counts as deleted; an empty sub_key is
// refused (false). Stops at the first sub-key that cannot be deleted.
bool RegDeleteKeyTree(RegRoot root, std::wstring_view sub_key);

// Held around registry calls that concern the console user's hive. On this platform the
// process's own HKCU is that hive and there is no impersonation, so it changes nothing.
class ScopedConsoleUserRegistry {
 public:
  ScopedConsoleUserRegistry() = default;
  explicit ScopedConsoleUserRegistry(RegRoot /*root*/) {}
  ~ScopedConsoleUserRegistry() {}  // a scope guard: nothing to revert here
  ScopedConsoleUserRegistry(const ScopedConsoleUserRegistry&) = delete;
  ScopedConsoleUserRegistry& operator=(const ScopedConsoleUserRegistry&) = delete;
};

}  // namespace base
