// Private-profile ini files: "[section]" lines and "key=value" lines. Section and key names
// match without case; other lines are kept; a write that changes nothing leaves the file
// alone. Files are named by Windows paths.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/files/path.h"

namespace Vintor::utils {

// The value of `key` in `section`, else `default_value`.
std::wstring ReadProfileString(const std::wstring& file, const std::wstring& section,
                               const std::wstring& key, const std::wstring& default_value);

struct ProfileEntry {
  std::wstring section, key, value;
};

// Sets every entry (creating the section or key when missing) in one rewrite of the file.
bool WriteProfileStrings(const std::wstring& file, const std::vector<ProfileEntry>& entries);
// The same for the file's native path (NativePath of its Windows path).
bool WriteNativeProfileStrings(const platform::files::NativePath& native, const std::vector<ProfileEntry>& entries);

inline bool WriteProfileString(const std::wstring& file, const std::wstring& section,
                               const std::wstring& key, const std::wstring& value) {
  return WriteProfileStrings(file, {{section, key, value}});
}

}  // namespace Vintor::utils
