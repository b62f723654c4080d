// Process security: elevation, token privileges, the NULL-DACL attributes of shared named
// objects, and the probe driver's kernel service.
#pragma once

#include <cstdint>
#include <string_view>

namespace base {

// True when the process runs elevated (as root here).
bool IsProcessElevated();

// Enables or disables a token privilege by name. Names this platform does not know are ignored,
// as the system ignores unknown privileges.
void SetTokenPrivilege(bool enable, std::wstring_view privilege_name);
void DisablePrivilege(std::wstring_view privilege_name);

// The security descriptor with a NULL DACL and the attributes record that carries it.
struct SecurityDescriptor {
  std::uint8_t revision = 1;
  bool dacl_present = true;
  const void* dacl = nullptr;  // NULL DACL
};
struct SecurityAttributes {
  std::uint32_t length = 24;
  const SecurityDescriptor* security_descriptor = nullptr;
  bool inherit_handle = false;
};
// Process-wide, built once. The platform's named objects apply their own access rule (the
// session's user and root) whatever record is passed.
const SecurityAttributes* GetNullDaclSecurityAttributes();

// Stops and deletes the probe driver's kernel service "GET_VT". There is no kernel-service
// manager here, so it cannot be opened: false.
bool StopAndDeleteService();

}  // namespace base
