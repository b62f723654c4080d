#include "tests/support/tls_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace test_support {
namespace {

int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// Loops because send may take fewer bytes than asked, and MSG_NOSIGNAL stops a vanished peer from
// raising SIGPIPE. Returns false on the first error or zero-byte send, leaving the rest unsent.
bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

TlsFront::TlsFront(const std::filesystem::path& cert_file, const std::filesystem::path& key_file,
                   uint16_t backend_port, bool tls12_only)
    : ctx_(SSL_CTX_new(TLS_server_method())), backend_port_(backend_port) {
  if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("TlsFront: cannot load " + cert_file.string());
  }
  if (tls12_only) SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
  // SSL_write goes through write(2): a client that closes first would raise SIGPIPE and end the
  // test process instead of failing the write.
  ::signal(SIGPIPE, SIG_IGN);
}

TlsFront::~TlsFront() {
  // Order matters: once stopping_ is set, shutting the listening socket makes the blocked accept4
  // fail, AcceptLoop sees the flag and returns, and no relay can be added after the join.
  stopping_.store(true);
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Shutting down every registered socket makes a pending SSL_read, recv or poll in the relays
    // return, so the joins below finish.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : relays_) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  SSL_CTX_free(ctx_);
}

uint16_t TlsFront::Start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // Binding port 0 lets the kernel pick a free port; getsockname then reads which one it chose.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread(&TlsFront::AcceptLoop, this);
  return port_;
}

std::string TlsFront::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void TlsFront::AcceptLoop() {
  for (;;) {
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stopping_.load()) return;
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked again under the lock, so a connection accepted during shutdown is closed instead of
    // getting a relay the destructor would never join.
    if (stopping_.load()) {
      ::close(client);
      return;
    }
    connections_.fetch_add(1);
    open_fds_.push_back(client);
    relays_.emplace_back(&TlsFront::Relay, this, client);
  }
}

void TlsFront::Relay(int client) {
  SSL* ssl = SSL_new(ctx_);
  int backend = -1;
  SSL_set_fd(ssl, client);
  if (SSL_accept(ssl) == 1) {
    handshakes_.fetch_add(1);
    if (SSL_session_reused(ssl)) resumed_.fetch_add(1);
    backend = ConnectLoopback(backend_port_);
  }
  if (backend >= 0) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_fds_.push_back(backend);
    }
    char buffer[64 << 10];
    for (bool open = true; open && !stopping_.load();) {
      pollfd fds[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
      // Bytes already decrypted inside SSL are invisible to poll, so poll is skipped while
      // SSL_pending is nonzero; revents then stay 0 from the initializer and only the client side
      // is read that round. The 200 ms timeout lets the loop notice stopping_.
      if (SSL_pending(ssl) == 0 && ::poll(fds, 2, 200) < 0) break;
      if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        const int n = SSL_read(ssl, buffer, sizeof(buffer));
        open = n > 0 && SendAll(backend, buffer, static_cast<size_t>(n));
      }
      if (open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = ::recv(backend, buffer, sizeof(buffer), 0);
        open = n > 0 && SSL_write(ssl, buffer, static_cast<int>(n)) == static_cast<int>(n);
      }
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  std::lock_guard<std::mutex> lock(mutex_);
  // Each socket leaves open_fds_ and is closed under the same lock, so the destructor never shuts
  // down a descriptor number that may since have been reused.
  for (int fd : {client, backend}) {
    if (fd < 0) continue;
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
  }
}

}  // namespace test_support
