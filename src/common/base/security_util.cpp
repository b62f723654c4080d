#include "src/common/base/security_util.h"

#include "platform/process/elevation.h"

namespace base {

bool IsProcessElevated() { return platform::process::IsElevated(); }

void SetTokenPrivilege(bool /*enable*/, std::wstring_view /*privilege_name*/) {
  // No Windows token privileges exist here: every name is unknown, so nothing changes.
}

void DisablePrivilege(std::wstring_view privilege_name) { SetTokenPrivilege(false, privilege_name); }

const SecurityAttributes* GetNullDaclSecurityAttributes() {
  static const SecurityDescriptor descriptor{};
  static const SecurityAttributes attributes{24, &descriptor, false};
  return &attributes;
}

bool StopAndDeleteService() { return false; }

}  // namespace base
