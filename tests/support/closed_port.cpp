/*
 * Binds a TCP socket to loopback port 0, which the zeroed address holds, so the kernel picks a
 * free port. getsockname reads that port, and the socket is closed without ever listening.
 */
#include "tests/support/closed_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace test_support {

int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("no socket for a free port");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);  // bound but never listening, then closed
  // The socket is already closed by now, so a failed bind does not leak it.
  if (!bound) throw std::runtime_error("no free loopback port");
  return ntohs(addr.sin_port);
}

}  // namespace test_support
