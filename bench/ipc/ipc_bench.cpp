// Channel round trips and throughput between two processes, against a Unix-domain
// SOCK_SEQPACKET socket measured in the same run.
//
//   ipc_bench [ROUNDS [REPS]] runs everything REPS times (channel and socket in turn) and
//                             prints the medians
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

// The first byte of each message tells the echo side what to do: pings and burst ends are echoed
// back, burst messages are consumed silently, and quit ends the loop.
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

// Holds one outgoing and one incoming channel; parent and child pass the names in swapped order,
// so one side's tx is the other's rx.
struct ShmLink : Link {
  ipc::shm_channel tx, rx;
  ShmLink(const char* out, const char* in) : tx(out, true), rx(in, true) {
    // rx connects as a receiver and tx as a sender; the child's receiver connect raises the
    // receiver count that main polls before measuring.
    rx.connect(true);
    tx.connect(false);
  }
  bool Send(const char* data, std::size_t size) override { return tx.send(5000, data, size); }
  // Waits up to 5000 for one message; an empty buffer means failure and yields 0. A message longer
  // than cap is cut to cap bytes.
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
  // SOCK_SEQPACKET keeps message boundaries, so one send is one message; a partial send counts as
  // failure.
  bool Send(const char* data, std::size_t size) override { return ::send(fd, data, size, 0) == static_cast<ssize_t>(size); }
  std::size_t Recv(char* out, std::size_t cap) override {
    ssize_t n = ::recv(fd, out, cap, 0);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
};

// Runs until a quit message arrives; a receive of zero bytes is simply retried.
void Echo(Link& link) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    std::size_t n = link.Recv(buf.data(), buf.size());
    if (n == 0) continue;
    if (buf[0] == kQuit) return;
    if (buf[0] == kPing || buf[0] == kBurstEnd) link.Send(buf.data(), n);
  }
}

// Latency is half of each timed round trip. After rounds/10 warm-up pings, the rounds samples are
// sorted; with 20000 rounds, p50 is index 10000 and p99 is index 19800. Throughput sends rounds*5
// messages, and only the last is echoed, so its single reply shows that all were consumed.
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
  // The rate counts every burst message over the time until the echo of the final one returns.
  f.msgs_per_s = burst / std::chrono::duration<double>(Clock::now() - t0).count();
  return f;
}

std::optional<platform::process::Process> Spawn(const std::vector<std::wstring>& args) {
  auto started = platform::process::StartProcessArgv(platform::process::CurrentExeNativePath().wstring(), args);
  return std::move(started.process);
}

// Retries for about 5 s (500 tries, 10 ms apart) because the child may not have bound the path
// yet; returns -1 if it never does.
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

// Accepts exactly one connection and closes the listener; returns -1 if bind or listen fails.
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

// The median of the repetitions' ratios (channel over socket): on a loaded machine both sides of
// one repetition see the same load.
double MedianRatio(const std::vector<Figures>& shm, const std::vector<Figures>& sock, double Figures::*field) {
  std::vector<double> ratios;
  // Both vectors hold one entry per repetition in the same order, so index i pairs figures
  // measured back to back.
  for (std::size_t i = 0; i < shm.size(); ++i) ratios.push_back(shm[i].*field / sock[i].*field);
  std::sort(ratios.begin(), ratios.end());
  return ratios[ratios.size() / 2];
}

// Each field's median is taken on its own, so the result may combine figures from different
// repetitions.
Figures Median(std::vector<Figures> v) {
  Figures m;
  for (double Figures::*field : {&Figures::p50_us, &Figures::p99_us, &Figures::msgs_per_s}) {
    std::sort(v.begin(), v.end(), [&](const Figures& a, const Figures& b) { return a.*field < b.*field; });
    m.*field = v[v.size() / 2].*field;
  }
  return m;
}

void Print(const char* what, std::size_t size, const std::vector<Figures>& shm, const std::vector<Figures>& sock) {
  // A latency ratio below 1 means the channel is faster; for the rate, the goal is a ratio above
  // 1.
  const double p50 = MedianRatio(shm, sock, &Figures::p50_us), rate = MedianRatio(shm, sock, &Figures::msgs_per_s);
  std::printf("bench ipc: %.2f x socket p50 latency %s (goal <= 1.00) %s\n", p50, what, p50 <= 1.0 ? "ok" : "short");
  std::printf("bench ipc: %.2f x socket msgs/s %s (goal >= 1.00) %s\n", rate, what, rate >= 1.0 ? "ok" : "short");
  const Figures c = Median(shm), k = Median(sock);
  std::printf("  %zu B, median of %zu: channel p50 %.2f us p99 %.2f us %.0f msgs/s; socket p50 %.2f us p99 %.2f us %.0f msgs/s\n",
              size, shm.size(), c.p50_us, c.p99_us, c.msgs_per_s, k.p50_us, k.p99_us, k.msgs_per_s);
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
  // A first argument below 100, or one that is not a number, becomes 100, so the warm-up still has
  // at least 10 pings.
  int rounds = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
  const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  test_support::ScopedMachine machine;
  test_support::TempDir dir;
  const std::size_t sizes[] = {64, 1024};
  const char* names[] = {"64 B", "1 KiB"};
  std::vector<Figures> shm[2], sock[2];
  // Created before the child starts, and the child uses the same names in swapped order.
  ShmLink shm_link("bench_ping", "bench_pong");
  auto shm_child = Spawn({L"shm-echo"});
  if (!shm_child) return 1;
  // The echo side connects as a receiver when it starts.
  while (__atomic_load_n(&shm_link.tx.ring()->receivers, __ATOMIC_ACQUIRE) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string path = (dir.path() / "echo.sock").string();
  auto sock_child = Spawn({L"sock-echo", std::filesystem::path(path).wstring()});
  if (!sock_child) return 1;
  SocketLink sock_link(ConnectSocket(path));
  // Channel and socket in turn, so that both see the machine's load of the moment.
  for (int r = 0; r < repetitions; ++r) {
    for (int i = 0; i < 2; ++i) {
      shm[i].push_back(Measure(shm_link, sizes[i], rounds));
      sock[i].push_back(Measure(sock_link, sizes[i], rounds));
    }
  }
  // A one-byte quit message ends each echo loop; each child then has 10 s to exit before results
  // are printed.
  char quit = kQuit;
  shm_link.Send(&quit, 1);
  sock_link.Send(&quit, 1);
  shm_child->Wait(std::chrono::seconds(10));
  sock_child->Wait(std::chrono::seconds(10));
  for (int i = 0; i < 2; ++i) Print(names[i], sizes[i], shm[i], sock[i]);
  ipc::release_process_objects();
  return 0;
}
