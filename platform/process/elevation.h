// Elevation: the process runs as root.
#pragma once

#include <optional>

namespace platform::process {

// True when the effective user is root (the stand-in for an elevated token).
bool IsElevated();

// The user a de-elevated child runs as.
struct InvokingUser {
  unsigned uid = 0;
  unsigned gid = 0;
};

// SUDO_UID (with SUDO_GID) or PKEXEC_UID when the process is root and the variable names a
// non-root user; nullopt otherwise (nothing to drop to, or not elevated).
std::optional<InvokingUser> DeElevationTarget();

}  // namespace platform::process
