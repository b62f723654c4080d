// The connection of one TCP upload: IPv4, blocking semantics built on poll so every wait is
// bounded and can be abandoned.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace Vintor {

class TcpSocket {
 public:
  using AbortCheck = std::function<bool()>;  // true: give up now

  explicit TcpSocket(AbortCheck abort) : abort_(std::move(abort)) {}
  ~TcpSocket() { Close(); }
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Resolves `host` (IPv4) and connects within `wait`.
  bool Connect(const std::string& host, int port, std::chrono::milliseconds wait);
  // Sends every byte; false when the peer or the network fails first.
  bool SendAll(std::string_view bytes, std::chrono::milliseconds wait);
  void ShutdownSend();
  // Reads until the peer closes (true). False on an error, when a read waits longer than
  // `read_timeout`, when the whole reply takes longer than `total_timeout` (a peer that
  // trickles), when the reply passes `max_bytes`, or when aborted. `error` gets errno.
  bool ReceiveUntilClosed(std::string& out, std::chrono::milliseconds read_timeout,
                          std::chrono::milliseconds total_timeout, size_t max_bytes, int* error);
  void Close();
  bool connected() const { return connected_; }

 private:
  // Waits for `events` in slices, watching the abort check. >0 ready, 0 time-out, -1 error,
  // -2 aborted.
  int Wait(short events, std::chrono::milliseconds timeout);

  AbortCheck abort_;
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace Vintor
