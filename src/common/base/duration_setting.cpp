/*
 * Stores the registry location of a QWORD setting and reads it back. GetDurationSetting fills in
 * the key once, and Get reads that key each time it is called.
 */
#include "src/common/base/duration_setting.h"

#include "src/common/base/multi_inst.h"

namespace base {

DurationSetting GetDurationSetting(std::wstring_view value_name) {
  DurationSetting setting;
  setting.value_name = value_name;
  // With an empty name the key stays empty, so Get returns 0 without touching the registry.
  if (!value_name.empty()) {
    setting.registry_key = MultiInst::GetInstance().GetRegistryKey(kComponentMain) + L"\\Duration";
  }
  return setting;
}

// The read uses 0 as its fallback, so a missing value and a stored 0 both come back as 0.
std::uint64_t DurationSetting::Get() const {
  if (registry_key.empty()) return 0;
  return RegReadQword(kHkeyCurrentUser, registry_key, value_name, 0);
}

}  // namespace base
