#include "platform/process/elevation.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace platform {
namespace {

std::optional<unsigned> ParseId(const char* text) {
  if (!text || !*text) return std::nullopt;
  unsigned long long v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(*p - '0');
    if (v > 0xFFFFFFFEull) return std::nullopt;
  }
  return static_cast<unsigned>(v);
}

// The user's passwd entry through getpwuid_r (other threads may look users up at the same
// time); the buffer grows while the entry does not fit.
bool LookUpUser(uid_t uid, passwd* pw, std::vector<char>* buffer) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  buffer->resize(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd* result = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(uid, pw, buffer->data(), buffer->size(), &result)) == ERANGE &&
         buffer->size() < (1u << 20)) {
    buffer->resize(buffer->size() * 2);
  }
  return rc == 0 && result != nullptr;
}

}  // namespace

bool IsElevated() { return geteuid() == 0; }

std::optional<InvokingUser> DeElevationTarget() {
  if (!IsElevated()) return std::nullopt;
  std::optional<unsigned> uid = ParseId(std::getenv("SUDO_UID"));
  std::optional<unsigned> gid;
  if (uid) {
    gid = ParseId(std::getenv("SUDO_GID"));
  } else {
    uid = ParseId(std::getenv("PKEXEC_UID"));
  }
  if (!uid || *uid == 0) return std::nullopt;
  InvokingUser user;
  user.uid = *uid;
  std::vector<char> buffer;
  if (gid && *gid != 0) {
    user.gid = *gid;
  } else if (passwd pw{}; LookUpUser(*uid, &pw, &buffer)) {
    user.gid = pw.pw_gid;
  } else {
    user.gid = *uid;
  }
  return user;
}

}  // namespace platform
