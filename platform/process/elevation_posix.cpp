/*
 * Decides which user a root process should drop to. The uid comes from SUDO_UID, else PKEXEC_UID.
 * The gid comes from SUDO_GID, else the uid's passwd entry, else the uid itself.
 */
#include "platform/machine/posix_user.h"
#include "platform/process/elevation.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace platform::process {
namespace {

std::optional<unsigned> ParseId(const char* text) {
  if (!text || !*text) return std::nullopt;
  unsigned long long v = 0;
  for (const char* p = text; *p; ++p) {
    // Digits only: no sign, blanks or other text.
    if (*p < '0' || *p > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(*p - '0');
    // Checked after each digit, so long input cannot overflow; 4294967295 and above are rejected.
    if (v > 0xFFFFFFFEull) return std::nullopt;
  }
  return static_cast<unsigned>(v);
}

}  // namespace

bool IsElevated() { return geteuid() == 0; }

std::optional<InvokingUser> DeElevationTarget() {
  if (!IsElevated()) return std::nullopt;
  std::optional<unsigned> uid = ParseId(std::getenv("SUDO_UID"));
  std::optional<unsigned> gid;
  // SUDO_GID is read only together with SUDO_UID; a pkexec uid always takes its gid from
  // elsewhere.
  if (uid) {
    gid = ParseId(std::getenv("SUDO_GID"));
  } else {
    uid = ParseId(std::getenv("PKEXEC_UID"));
  }
  // A target of root, or no usable variable, means there is nobody to drop to.
  if (!uid || *uid == 0) return std::nullopt;
  InvokingUser user;
  user.uid = *uid;
  std::vector<char> buffer;
  // A gid of 0 from SUDO_GID is ignored, so the group comes from the passwd entry instead.
  if (gid && *gid != 0) {
    user.gid = *gid;
  } else if (passwd pw{}; machine::LookUpUser(*uid, &pw, &buffer)) {
    user.gid = pw.pw_gid;
  } else {
    user.gid = *uid;
  }
  return user;
}

}  // namespace platform::process
