// User records for the POSIX backend of platform/ (never included above platform/).
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <vector>

namespace platform::machine {

// The user's passwd entry through getpwuid_r (other threads may look users up at the same
// time); the buffer grows while the entry does not fit. `pw` points into `buffer`.
bool LookUpUser(uid_t uid, passwd* pw, std::vector<char>* buffer);

}  // namespace platform::machine
