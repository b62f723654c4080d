// One outgoing TCP connection (IPv4) with blocking semantics built on poll, so that every wait
// is bounded and can be abandoned. Callers see neither descriptors nor socket headers.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/fd/scoped_fd.h"

namespace platform::tcp {

class TcpSocket {
 public:
  using AbortCheck = std::function<bool()>;  // true: give up now

  explicit TcpSocket(AbortCheck abort) : abort_(std::move(abort)) {}
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Resolves `host` (IPv4) and connects within `wait`.
  bool Connect(const std::string& host, int port, std::chrono::milliseconds wait);
  // Sends every byte; false when the peer or the network fails first.
  bool SendAll(std::string_view bytes, std::chrono::milliseconds wait);
  void ShutdownSend();
  // Reads until the peer closes (true). False on an error, when a read waits longer than
  // `read_timeout`, when the whole reply takes longer than `total_timeout` (a peer that
  // trickles), when the reply passes `max_bytes`, or when aborted. `error` gets the errno
  // value: ETIMEDOUT, EMSGSIZE, ECANCELED (aborted) or the socket's own error.
  bool ReceiveUntilClosed(std::string& out, std::chrono::milliseconds read_timeout,
                          std::chrono::milliseconds total_timeout, std::size_t max_bytes, int* error);
  void Close();
  bool connected() const { return connected_; }

 private:
  // Waits for `events` in slices, watching the abort check. >0 ready, 0 time-out, -1 error,
  // -2 aborted.
  int Wait(short events, std::chrono::milliseconds timeout);

  AbortCheck abort_;
  fd::ScopedFd fd_;
  bool connected_ = false;
};

}  // namespace platform::tcp
