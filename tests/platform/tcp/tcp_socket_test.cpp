#include "platform/tcp/tcp_socket.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using platform::tcp::TcpSocket;

// What the loopback peer does with the one connection it accepts.
enum class PeerMode {
  kEcho,     // reads until the client stops sending, answers with what it read, closes
  kReply,    // answers with its reply at once and closes
  kSilent,   // says nothing until the client goes
  kTrickle,  // one byte every 20 ms until the client goes
};

class LoopbackPeer {
 public:
  // sin_port stays 0 from the value-initialised address, so bind takes a free port and getsockname
  // reads it back. On any failure the test is failed, no thread starts and port_ stays 0.
  LoopbackPeer(PeerMode mode, std::string reply = {}) : mode_(mode), reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "loopback listener: errno " << errno;
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The join waits for Serve to finish its accept and its mode's work. Only then is the listener
  // closed.
  ~LoopbackPeer() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  // True once the client closed its side (or the connection broke).
  static bool ClientGone(int fd, int wait_ms) {
    // A poll time-out returns false, meaning the client is still there. A readable socket is then
    // peeked: 0 means an orderly close and a negative value means a broken connection. Pending
    // data leaves it unread and counts as still there.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }

  void Serve() {
    // Only one connection is ever accepted. Later connects queue on the listen backlog of 1 and
    // are never served.
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    switch (mode_) {
      case PeerMode::kEcho: {
        std::string got;
        char buf[4096];
        // Reads until recv returns 0, which happens once the client calls ShutdownSend, or until
        // recv fails.
        for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) got.append(buf, static_cast<size_t>(n));
        ::send(fd, got.data(), got.size(), MSG_NOSIGNAL);
        break;
      }
      case PeerMode::kReply:
        ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        break;
      case PeerMode::kSilent:
        while (!ClientGone(fd, 50)) {
        }
        break;
      case PeerMode::kTrickle:
        // Ends when a send fails because the client reset, or when the client is gone. Each round
        // waits up to 20 ms.
        while (::send(fd, "x", 1, MSG_NOSIGNAL) == 1 && !ClientGone(fd, 20)) {
        }
        break;
    }
    ::close(fd);
  }

  PeerMode mode_;
  std::string reply_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A port nothing listens on: bound once, then let go.
int ClosedPort() {
  // The reply is empty, so after the connect Serve accepts, sends nothing and closes. The
  // destructors then close the client and join the peer, which leaves the returned port with
  // nothing listening.
  LoopbackPeer peer(PeerMode::kReply);
  TcpSocket unblock(nullptr);
  unblock.Connect("127.0.0.1", peer.port(), 2s);  // lets the peer's accept return
  return peer.port();
}

TEST(TcpSocketTest, ConnectFailsWithoutAListenerOrAName) {
  struct Case {
    const char* name;
    std::string host;
    int port;
  } cases[] = {
      {"nothing listens", "127.0.0.1", ClosedPort()},
      {"name that does not resolve", "no-such-host.invalid", 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpSocket socket(nullptr);
    // Each case must fail within the 2 s bound and leave the socket unconnected.
    EXPECT_FALSE(socket.Connect(c.host, c.port, 2s));
    EXPECT_FALSE(socket.connected());
  }
}

TEST(TcpSocketTest, SendsEveryByteAndReadsTheAnswerUntilTheClose) {
  LoopbackPeer peer(PeerMode::kEcho);
  TcpSocket socket(nullptr);
  ASSERT_TRUE(socket.Connect("127.0.0.1", peer.port(), 2s));
  // Larger than the socket buffers, so sending has to wait for the peer to read.
  std::string body(1 << 20, '\0');
  // The byte value is i * 7 wrapped to 8 bits, so the pattern repeats every 256 bytes. For
  // example, i = 37 gives 259, stored as 3.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(socket.SendAll(body, 5s));
  // Without this half-close the echo peer's recv never returns 0, so both sides would wait until
  // the time-outs.
  socket.ShutdownSend();
  std::string reply;
  int error = -1;
  // max_bytes equals the body size, so a reply of exactly the limit must be accepted.
  EXPECT_TRUE(socket.ReceiveUntilClosed(reply, 5s, 10s, body.size(), &error));
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(reply == body);
}

TEST(TcpSocketTest, ReceiveEndsWithTheReasonItGaveUp) {
  struct Case {
    const char* name;
    PeerMode mode;
    std::string reply;
    std::chrono::milliseconds read_timeout, total_timeout;
    size_t max_bytes;
    bool abort_after_connect;
    bool ok;
    int error;
    std::string body;
  } cases[] = {
      {"reply within the bound", PeerMode::kReply, "hello", 2s, 5s, 5, false, true, 0, "hello"},
      {"reply past the bound", PeerMode::kReply, std::string(200, 'r'), 2s, 5s, 100, false, false, EMSGSIZE, ""},
      {"empty reply", PeerMode::kReply, "", 2s, 5s, 100, false, true, 0, ""},
      {"silent peer", PeerMode::kSilent, "", 150ms, 5s, 100, false, false, ETIMEDOUT, ""},
      {"peer that trickles past the total", PeerMode::kTrickle, "", 2s, 300ms, 1 << 20, false, false, ETIMEDOUT, ""},
      {"aborted while waiting", PeerMode::kSilent, "", 5s, 10s, 100, true, false, ECANCELED, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPeer peer(c.mode, c.reply);
    std::atomic<bool> abort{false};
    // The socket polls this callback while it waits. Elsewhere nullptr is passed, so those sockets
    // cannot be aborted.
    TcpSocket socket([&abort] { return abort.load(); });
    ASSERT_TRUE(socket.Connect("127.0.0.1", peer.port(), 2s));
    // Set only after Connect, so the abort case cancels the receive and not the connect.
    abort = c.abort_after_connect;
    std::string reply;
    // -1 starts as a value no case expects, so each case checks that the call wrote error.
    int error = -1;
    const auto start = std::chrono::steady_clock::now();
    // For the trickle case the bound below is min(2 s, 300 ms) + 2 s = 2.3 s, even though data
    // keeps arriving.
    EXPECT_EQ(socket.ReceiveUntilClosed(reply, c.read_timeout, c.total_timeout, c.max_bytes, &error), c.ok);
    EXPECT_EQ(error, c.error);
    if (c.ok) {
      EXPECT_EQ(reply, c.body);
    }
    // Every way out is bounded by the time-outs given, never by the peer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::min(c.read_timeout, c.total_timeout) + 2s);
    // The silent and trickle peers loop until the client goes. Closing here ends Serve, so the
    // peer's join at the end of the iteration returns.
    socket.Close();
  }
}

}  // namespace
