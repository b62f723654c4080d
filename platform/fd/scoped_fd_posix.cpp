/*
 * Closes the held descriptor, if any, before taking over the new one.
 */
#include "platform/fd/scoped_fd.h"

#include <unistd.h>

namespace platform::fd {

void ScopedFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace platform::fd
