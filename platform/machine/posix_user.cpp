/*
 * Looks up a passwd entry with the reentrant call, growing the caller's buffer until the entry
 * fits.
 */
#include "platform/machine/posix_user.h"

#include <unistd.h>

#include <cerrno>

namespace platform::machine {

bool LookUpUser(uid_t uid, passwd* pw, std::vector<char>* buffer) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // Starts at the sysconf hint, or 16384 bytes without one, then doubles on ERANGE; no attempt is
  // made beyond the first size at or above 1 MiB.
  buffer->resize(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd* result = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(uid, pw, buffer->data(), buffer->size(), &result)) == ERANGE &&
         buffer->size() < (1u << 20)) {
    buffer->resize(buffer->size() * 2);
  }
  // A uid with no entry returns 0 with a null result, which is reported as false.
  return rc == 0 && result != nullptr;
}

}  // namespace platform::machine
