// Windows across processes: a registry of window classes in the machine's state folder and
// one abstract Unix socket per process that takes posts for its windows. The receiver checks
// the sender's uid (root, our own user or the session's user) before it delivers anything.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/crash/alt_stack.h"
#include "platform/machine/machine.h"
#include "platform/ui_kit/automation.h"
#include "platform/ui_kit/kit.h"
#include "platform/ui_kit/kit_internal.h"
#include "platform/ui_kit/window_finder.h"

namespace ui {
namespace {

namespace fs = std::filesystem;

// Every request must start with this value. The listener closes a connection whose header lacks it
// without sending any reply.
constexpr std::uint32_t kMagic = 0x49554E50;  // "PNUI"
enum RequestKind : std::uint32_t { kPost = 1, kActivate = 2, kProbe = 3, kAutomate = 4 };
// Longest automation command in bytes, checked by both the sending side and the receiving side.
constexpr std::uint32_t kMaxCommand = 4096;
enum Reply : std::uint8_t { kNoWindow = 0, kDone = 1, kRefused = 2 };

// Fixed 24-byte header sent raw in host byte order, which both ends share on one machine. For
// kAutomate, `reserved` carries the command length; otherwise it is 0.
struct Request {
  std::uint32_t magic;
  std::uint32_t kind;
  std::uint64_t handle;
  std::uint32_t msg;
  std::uint32_t reserved;
};
static_assert(sizeof(Request) == 24);

// Owns one descriptor and closes it when destroyed. Copying is deleted, so no descriptor is closed
// twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Builds an abstract-namespace address from a pid: sun_path starts with NUL, then the fixed prefix
// and the decimal pid. The returned length covers only those bytes, with no trailing NUL, because
// abstract names match by exact length; pid 1234 adds four characters. No file is created, and the
// name disappears when its socket closes.
socklen_t SocketAddress(std::uint32_t pid, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::string name = "playnook-ui." + std::to_string(pid);
  std::memcpy(addr->sun_path + 1, name.data(), name.size());  // abstract: leading NUL
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

fs::path RegistryDir() { return platform::machine::MachineStateDir("ui_windows"); }

// SO_PEERCRED gives the uid of the connecting process. Root, this process's effective uid and the
// machine's user id are allowed, and a failed query is a refusal.
bool PeerAllowed(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == 0 || cred.uid == ::geteuid() || cred.uid == platform::machine::UserId();
}

// Two-second send and receive limits keep a stalled peer from holding the one serving thread or a
// sender. Failures to set them are ignored.
void SetTimeouts(int fd) {
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE, and only EINTR is retried.
bool WriteAll(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A read of 0 means the peer closed early, and a timed-out read returns an error; both make this
// false.
bool ReadAll(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// One listening socket and one serving thread per process. EnsureStarted and Stop serialize on
// mu_, and stopping_ is atomic because Serve reads it on its own thread without the lock.
class Listener {
 public:
  void EnsureStarted() {
    std::lock_guard lock(mu_);
    if (running_) return;
    // On any failure running_ stays false, so a later call tries again; bind fails when the name
    // is already taken.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un addr;
    socklen_t len = SocketAddress(internal::CurrentPid(), &addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      return;
    }
    fd_ = fd;
    running_ = true;
    // The thread starts only after fd_ holds a bound, listening socket.
    thread_ = std::thread([this] {
      const platform::crash::AltStack alt_stack;  // the crash handler reports an overflow here
      Serve();
    });
  }

  void Stop() {
    std::lock_guard lock(mu_);
    if (!running_) return;
    // stopping_ is set before shutdown, so the accept error that shutdown causes ends Serve
    // instead of being retried. The descriptor is closed only after the join, so Serve never
    // touches a closed or reused number.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    fd_ = -1;
    running_ = false;
    stopping_ = false;
  }

 private:
  // Handles one connection at a time on this thread: read the header, check magic, peer, pid and
  // window, act, then write one reply byte. `conn` closes the connection at the end of each pass,
  // including after every `continue`.
  void Serve() {
    while (true) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EINVAL || errno == EBADF) return;
        continue;
      }
      Fd conn(c);
      SetTimeouts(c);
      Reply reply = kRefused;
      Request req{};
      // A short header or wrong magic gets no reply at all; the sender then sees the connection
      // close.
      if (!ReadAll(c, &req, sizeof req) || req.magic != kMagic) {
        continue;
      } else if (!PeerAllowed(c)) {
        reply = kRefused;
      } else if ((req.handle >> 32) != internal::CurrentPid() || !internal::LocalWindow(req.handle)) {
        reply = kNoWindow;
      } else if (req.kind == kPost) {
        reply = PostMessage(req.handle, req.msg) ? kDone : kNoWindow;
      } else if (req.kind == kActivate) {
        internal::DeliverActivate(req.handle);
        reply = kDone;
      } else if (req.kind == kProbe) {
        reply = kDone;
      } else if (req.kind == kAutomate) {
        // Automate writes its own reply, so the one-byte write below is skipped.
        Automate(c, req);
        continue;
      } else {
        continue;
      }
      std::uint8_t byte = reply;
      [[maybe_unused]] ssize_t w = ::write(c, &byte, 1);
    }
  }

  // Reads the command, runs it on the UI thread and writes the reply byte, then the answer's
  // length and bytes. Refused unless automation is on in this process.
  static void Automate(int c, const Request& req) {
    // `reserved` is the command length sent by the client.
    std::string command(req.reserved, '\0');
    if (req.reserved > kMaxCommand || !ReadAll(c, command.data(), command.size())) return;
    std::uint8_t byte = kRefused;
    std::string answer;
    if (internal::AutomationEnabled()) {
      // The promise is shared with the task, so a task that runs after the five-second wait has
      // given up can still set its value. The window is looked up again on the UI thread because
      // it may close in between.
      auto done = std::make_shared<std::promise<std::optional<std::string>>>();
      std::future<std::optional<std::string>> result = done->get_future();
      const WindowHandle handle = req.handle;
      PostTask([done, handle, command] {
        Window* w = internal::LocalWindow(handle);
        done->set_value(w ? std::optional<std::string>(internal::RunAutomationCommand(*w, command)) : std::nullopt);
      });
      if (result.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
        if (std::optional<std::string> a = result.get()) {
          byte = kDone;
          answer = std::move(*a);
        } else {
          byte = kNoWindow;
        }
      } else {
        byte = kNoWindow;
      }
    }
    // Only a kDone reply is followed by a 32-bit length in host order and the answer bytes.
    const std::uint32_t size = static_cast<std::uint32_t>(answer.size());
    if (WriteAll(c, &byte, 1) && byte == kDone) {
      if (WriteAll(c, &size, sizeof size)) WriteAll(c, answer.data(), answer.size());
    }
  }

  std::mutex mu_;
  bool running_ = false;
  std::atomic<bool> stopping_{false};
  int fd_ = -1;
  std::thread thread_;
};

Listener& TheListener() {
  // Allocated with new and never deleted, so no destructor runs at exit; destroying a
  // still-joinable std::thread would call std::terminate.
  static Listener* listener = new Listener;
  return *listener;
}

// Sends one request to the process owning `handle`; the reply, or kNoWindow when nobody answers.
Reply Send(WindowHandle handle, RequestKind kind, unsigned msg) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return kNoWindow;
  SetTimeouts(fd.get());
  sockaddr_un addr;
  socklen_t len = SocketAddress(static_cast<std::uint32_t>(handle >> 32), &addr);
  // A failed connect means no process with that pid is listening, which counts as no window.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return kNoWindow;
  Request req{kMagic, kind, handle, msg, 0};
  const bool sent = ::send(fd.get(), &req, sizeof req, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req);
  // The answer may already be there even when the send failed (a refusal closes at once).
  std::uint8_t byte = kRefused;
  // With no reply byte, a request that was fully sent was heard but not answered (bad header,
  // unknown kind, timeout) and counts as refused. Otherwise nobody took it.
  if (!ReadAll(fd.get(), &byte, 1)) return sent ? kRefused : kNoWindow;
  return static_cast<Reply>(byte);
}

// kDone gives 0 and true, kRefused gives EACCES, and any other byte gives ESRCH.
bool ToResult(Reply reply, int* error) {
  *error = reply == kDone ? 0 : reply == kRefused ? EACCES : ESRCH;
  return reply == kDone;
}

}  // namespace

namespace internal {

// Starts the listener before the entry appears, so a process that finds the entry can reach it.
// The class name goes to a dot-prefixed temporary file that is then renamed within the same
// folder, so readers see the whole name or no entry. O_NOFOLLOW refuses a symlink at the temporary
// path, and any failure leaves the window unregistered.
void RegisterClassName(WindowHandle handle, const std::string& class_name) {
  TheListener().EnsureStarted();
  fs::path dir = RegistryDir();
  fs::path tmp = dir / (".tmp-" + std::to_string(handle));
  {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    Fd holder(fd);
    [[maybe_unused]] ssize_t w = ::write(fd, class_name.data(), class_name.size());
  }
  std::error_code ec;
  fs::rename(tmp, dir / std::to_string(handle), ec);
}

// A missing entry is not an error; the error code is dropped.
void UnregisterClassName(WindowHandle handle) {
  std::error_code ec;
  fs::remove(RegistryDir() / std::to_string(handle), ec);
}

bool RemotePost(WindowHandle handle, unsigned msg, int* error) { return ToResult(Send(handle, kPost, msg), error); }

bool RemoteActivate(WindowHandle handle, int* error) { return ToResult(Send(handle, kActivate, 0), error); }

void StopRemoteListener() { TheListener().Stop(); }

}  // namespace internal

// Client side of kAutomate. Its ten-second limits outlast the receiver's five-second UI wait, so
// that reply can still arrive. Handle 0, a command over the limit, a non-kDone reply and an answer
// over 1 MiB all give nullopt.
std::optional<std::string> Automate(WindowHandle window, std::string_view command) {
  if (window == 0 || command.size() > kMaxCommand) return std::nullopt;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  timeval tv{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_un addr;
  socklen_t len = SocketAddress(static_cast<std::uint32_t>(window >> 32), &addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return std::nullopt;
  Request req{kMagic, kAutomate, window, 0, static_cast<std::uint32_t>(command.size())};
  if (!WriteAll(fd.get(), &req, sizeof req) || !WriteAll(fd.get(), command.data(), command.size())) return std::nullopt;
  std::uint8_t byte = kRefused;
  if (!ReadAll(fd.get(), &byte, 1) || byte != kDone) return std::nullopt;
  std::uint32_t size = 0;
  if (!ReadAll(fd.get(), &size, sizeof size) || size > (1u << 20)) return std::nullopt;
  std::string answer(size, '\0');
  if (!ReadAll(fd.get(), answer.data(), size)) return std::nullopt;
  return answer;
}

// Scans registry files named by their decimal handle and compares each file's whole content with
// the class name. The first live match in directory order is returned. Dot-prefixed temporary
// files, and names stoull cannot read, are skipped.
std::optional<WindowHandle> FindWindowByClass(std::string_view class_name) {
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(RegistryDir(), ec)) {
    std::string file = entry.path().filename().string();
    if (file.empty() || file[0] == '.') continue;
    WindowHandle handle = 0;
    try {
      handle = std::stoull(file);
    } catch (...) {
      continue;
    }
    std::ifstream in(entry.path());
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str() != class_name) continue;
    bool alive;
    // Windows of this process are checked directly, without a socket.
    if ((handle >> 32) == internal::CurrentPid()) {
      Window* w = internal::LocalWindow(handle);
      alive = w != nullptr;
    } else {
      alive = Send(handle, kProbe, 0) == kDone;
    }
    // An entry that fails the check is removed only when it is this process's own, or when
    // kill(pid, 0) reports no such process. A live process that did not answer keeps its entry.
    if (alive) return handle;
    // A process that ended without closing its window: forget the entry.
    if ((handle >> 32) == internal::CurrentPid() ||
        (::kill(static_cast<pid_t>(handle >> 32), 0) != 0 && errno == ESRCH))
      fs::remove(entry.path(), ec);
  }
  return std::nullopt;
}

bool ActivateWindow(WindowHandle window) {
  if (window == 0) return false;
  // Activation in this process skips the socket; a handle no longer present gives false.
  if ((window >> 32) == internal::CurrentPid()) {
    if (!internal::LocalWindow(window)) return false;
    internal::DeliverActivate(window);
    return true;
  }
  int error = 0;
  return internal::RemoteActivate(window, &error);
}

}  // namespace ui
