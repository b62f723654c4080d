// A TLS front for a plain HTTP test server on loopback: it accepts TLS connections with a given
// certificate and relays each one to the server, counting connections, completed handshakes and
// handshakes that resumed an earlier session.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace test_support {

class TlsFront {
 public:
  // Serves `cert_file` / `key_file` (PEM) in front of 127.0.0.1:`backend_port`. `tls12_only`:
  // offer TLS 1.2 at most, whose sessions resume any number of times (a TLS 1.3 ticket is meant
  // for one resumption, so concurrent connections resume only as tickets come).
  TlsFront(const std::filesystem::path& cert_file, const std::filesystem::path& key_file, uint16_t backend_port,
           bool tls12_only = false);
  ~TlsFront();  // stops and joins every connection
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  // Listens on a free loopback port; returns it (0 on failure).
  uint16_t Start();
  // "https://127.0.0.1:<port><path>"
  std::string Url(const std::string& path) const;

  int connections() const { return connections_.load(); }
  int handshakes() const { return handshakes_.load(); }
  int resumed() const { return resumed_.load(); }

 private:
  void AcceptLoop();
  void Relay(int client);

  SSL_CTX* ctx_ = nullptr;
  uint16_t backend_port_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0}, handshakes_{0}, resumed_{0};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::vector<int> open_fds_;  // shut down on stop, so blocked relays return
  std::vector<std::thread> relays_;
};

}  // namespace test_support
