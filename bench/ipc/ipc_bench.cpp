// Channel round trips and throughput between two processes, against a Unix-domain
// SOCK_SEQPACKET socket measured in the same run.
//
//   ipc_bench [ROUNDS]        runs everything and prints the figures
//   ipc_bench shm-echo        (child) echoes the ping channel onto the pong channel
//   ipc_bench sock-echo PATH  (child) the same over a socket
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "src/common/ipc/shm_channel.h"
#include "tests/support/scoped_machine.h"

namespace {

using Clock = std::chrono::steady_clock;

enum : char { kPing = 'P', kBurst = 'T', kBurstEnd = 'E', kQuit = 'Q' };

struct Figures {
  double p50_us = 0, p99_us = 0, msgs_per_s = 0;
};

// The transport under test: send and receive whole messages.
struct Link {
  virtual ~Link() = default;
  virtual bool Send(const char* data, std::size_t size) = 0;
  virtual std::size_t Recv(char* out, std::size_t cap) = 0;  // 0 on failure
};

struct ShmLink : Link {
  ipc::shm_channel tx, rx;
  ShmLink(const char* out, const char* in) : tx(out, true), rx(in, true) {
    rx.connect(true);
    tx.connect(false);
  }
  bool Send(const char* data, std::size_t size) override { return tx.send(5000, data, size); }
  std::size_t Recv(char* out, std::size_t cap) override {
    for (;;) {
      ipc::recv_buffer b = rx.recv(5000);
      if (b.empty()) return 0;
      std::size_t n = std::min(cap, b.size());
      std::memcpy(out, b.data(), n);
      return n;
    }
  }
};

struct SocketLink : Link {
  int fd = -1;
  explicit SocketLink(int f) : fd(f) {}
  ~SocketLink() override {
    if (fd >= 0) ::close(fd);
  }
  bool Send(const char* data, std::size_t size) override { return ::send(fd, data, size, 0) == static_cast<ssize_t>(size); }
  std::size_t Recv(char* out, std::size_t cap) override {
    ssize_t n = ::recv(fd, out, cap, 0);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
};

void Echo(Link& link) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    std::size_t n = link.Recv(buf.data(), buf.size());
    if (n == 0) continue;
    if (buf[0] == kQuit) return;
    if (buf[0] == kPing || buf[0] == kBurstEnd) link.Send(buf.data(), n);
  }
}

Figures Measure(Link& link, std::size_t size, int rounds) {
  std::vector<char> msg(size, 'x'), in(1 << 16);
  std::vector<double> rtt;
  rtt.reserve(rounds);
  msg[0] = kPing;
  for (int i = 0; i < rounds / 10; ++i) {  // warm up
    link.Send(msg.data(), size);
    link.Recv(in.data(), in.size());
  }
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    link.Send(msg.data(), size);
    link.Recv(in.data(), in.size());
    rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / 2);
  }
  std::sort(rtt.begin(), rtt.end());
  Figures f;
  f.p50_us = rtt[rtt.size() / 2];
  f.p99_us = rtt[rtt.size() * 99 / 100];
  const int burst = rounds * 5;
  msg[0] = kBurst;
  auto t0 = Clock::now();
  for (int i = 0; i < burst - 1; ++i) link.Send(msg.data(), size);
  msg[0] = kBurstEnd;
  link.Send(msg.data(), size);
  link.Recv(in.data(), in.size());
  f.msgs_per_s = burst / std::chrono::duration<double>(Clock::now() - t0).count();
  return f;
}

std::optional<platform::process::Process> Spawn(const std::vector<std::wstring>& args) {
  auto started = platform::process::StartProcessArgv(platform::process::CurrentExeNativePath().wstring(), args);
  return std::move(started.process);
}

int ConnectSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  for (int i = 0; i < 500; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

int ServeSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  int lfd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(lfd, 1) != 0) return -1;
  int fd = ::accept(lfd, nullptr, nullptr);
  ::close(lfd);
  return fd;
}

void Print(const char* what, std::size_t size, const Figures& shm, const Figures& sock) {
  double p50 = shm.p50_us / sock.p50_us, rate = shm.msgs_per_s / sock.msgs_per_s;
  std::printf("bench ipc: %.2f x socket p50 latency %s (goal <= 1.00) %s\n", p50, what, p50 <= 1.0 ? "ok" : "short");
  std::printf("bench ipc: %.2f x socket msgs/s %s (goal >= 1.00) %s\n", rate, what, rate >= 1.0 ? "ok" : "short");
  std::printf("  %zu B: channel p50 %.2f us p99 %.2f us %.0f msgs/s; socket p50 %.2f us p99 %.2f us %.0f msgs/s\n",
              size, shm.p50_us, shm.p99_us, shm.msgs_per_s, sock.p50_us, sock.p99_us, sock.msgs_per_s);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "shm-echo") {
    ShmLink link("bench_pong", "bench_ping");
    Echo(link);
    ipc::release_process_objects();
    return 0;
  }
  if (mode == "sock-echo" && argc > 2) {
    SocketLink link(ServeSocket(argv[2]));
    Echo(link);
    return 0;
  }
  int rounds = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
  test_support::ScopedMachine machine;
  test_support::TempDir dir;
  const std::size_t sizes[] = {64, 1024};
  const char* names[] = {"64 B", "1 KiB"};
  Figures shm[2], sock[2];
  {
    ShmLink link("bench_ping", "bench_pong");
    auto child = Spawn({L"shm-echo"});
    if (!child) return 1;
    // The echo side connects as a receiver when it starts.
    while (__atomic_load_n(&link.tx.ring()->receivers, __ATOMIC_ACQUIRE) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int i = 0; i < 2; ++i) shm[i] = Measure(link, sizes[i], rounds);
    char quit = kQuit;
    link.Send(&quit, 1);
    child->Wait(std::chrono::seconds(10));
  }
  {
    std::string path = (dir.path() / "echo.sock").string();
    auto child = Spawn({L"sock-echo", std::filesystem::path(path).wstring()});
    if (!child) return 1;
    SocketLink link(ConnectSocket(path));
    for (int i = 0; i < 2; ++i) sock[i] = Measure(link, sizes[i], rounds);
    char quit = kQuit;
    link.Send(&quit, 1);
    child->Wait(std::chrono::seconds(10));
  }
  for (int i = 0; i < 2; ++i) Print(names[i], sizes[i], shm[i], sock[i]);
  ipc::release_process_objects();
  return 0;
}
