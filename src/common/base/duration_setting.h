// A QWORD setting kept under the product key's Duration sub-key in HKCU, such as the time
// stamp of the last run of a throttled task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/common/base/registry_util.h"

namespace base {

struct DurationSetting {
  std::wstring value_name;
  std::wstring registry_key;  // <product key>\Duration; empty when value_name is empty
  std::uint64_t default_value = 0;
  RegRoot root = kHkeyCurrentUser;

  // The stored QWORD; 0 without reading when the key is empty.
  std::uint64_t Get() const;
};

DurationSetting GetDurationSetting(std::wstring_view value_name);

}  // namespace base
