/*
 * Runs one IPv4 TCP connection on a non-blocking socket and bounds every stall with poll. All
 * waiting goes through Wait, which polls in short slices and checks the abort callback before each
 * one, so an abort takes effect within one slice. Connect replaces any earlier connection, and
 * SendAll, ShutdownSend and ReceiveUntilClosed act on the socket it leaves behind. Close drops the
 * descriptor and clears the connected flag.
 */
#include "platform/tcp/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::tcp {
namespace {
// Caps how long the abort check can go unasked during a wait.
constexpr auto kSlice = std::chrono::milliseconds(50);

bool SetNonBlocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0;
}
}  // namespace

// Splits the time-out into slices; a 120 ms wait polls 50, 50 and then 20 ms. A result of 1 can
// also mean an error or hang-up event, which the caller's next send, recv or SO_ERROR reveals. On
// -1, errno still holds poll's error.
int TcpSocket::Wait(short events, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (abort_ && abort_()) return -2;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd_.get(), events, 0};
    int rc = poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    if (rc > 0) return 1;
  }
}

bool TcpSocket::Connect(const std::string& host, int port, std::chrono::milliseconds wait) {
  Close();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Only the first IPv4 address found is tried.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  sockaddr_in addr{};
  // The AF_INET hint makes ai_addr a sockaddr_in, so copying its size is exact.
  std::memcpy(&addr, found->ai_addr, sizeof(addr));
  freeaddrinfo(found);
  addr.sin_port = htons(static_cast<uint16_t>(port));

  fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd_.valid()) return false;
  // Failures to set the buffer sizes are ignored; the kernel defaults stay.
  int size = 65536;
  setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  if (!SetNonBlocking(fd_.get(), true)) {
    Close();
    return false;
  }
  // A non-blocking connect can finish at once, for example on loopback.
  if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    connected_ = true;
    return true;
  }
  // A result of 0 or less covers time-out, poll error and abort alike.
  if (errno != EINPROGRESS || Wait(POLLOUT, wait) <= 0) {
    Close();
    return false;
  }
  // A refused connection also shows as writable: the pending error tells.
  int err = 0;
  socklen_t len = sizeof(err);
  if (getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    Close();
    return false;
  }
  connected_ = true;
  return true;
}

bool TcpSocket::SendAll(std::string_view bytes, std::chrono::milliseconds wait) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE.
    ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // `wait` bounds each stall, not the whole send.
      if (Wait(POLLOUT, wait) <= 0) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

void TcpSocket::ShutdownSend() {
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_WR);
}

bool TcpSocket::ReceiveUntilClosed(std::string& out, std::chrono::milliseconds read_timeout,
                                   std::chrono::milliseconds total_timeout, std::size_t max_bytes, int* error) {
  char buf[512];
  *error = 0;
  const auto deadline = std::chrono::steady_clock::now() + total_timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Each wait takes the smaller of read_timeout and what is left of total_timeout. With 2000 ms
    // and 5000 ms, after 4200 ms have passed it waits only 800 ms.
    int ready = left.count() > 0 ? Wait(POLLIN, std::min(read_timeout, left)) : 0;
    if (ready == 0) {
      *error = ETIMEDOUT;
      return false;
    }
    if (ready < 0) {
      *error = ready == -2 ? ECANCELED : errno;
      return false;
    }
    ssize_t n = ::recv(fd_.get(), buf, sizeof(buf), 0);
    // Zero bytes is the peer's orderly close, the only successful end.
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      *error = errno;
      return false;
    }
    // A reply of exactly max_bytes passes. A chunk that would go past it is dropped, and `out`
    // keeps the bytes before it.
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      *error = EMSGSIZE;
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

void TcpSocket::Close() {
  fd_.reset();
  connected_ = false;
}

}  // namespace platform::tcp
