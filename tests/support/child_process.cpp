/*
 * Starts a test's child programs so that they end with the test process, and runs an Xvfb server
 * of the test's own. StartChild sets end_with_parent over whatever the caller's options hold, then
 * hands them to StartProcessArgv. ScopedXvfb forks a child that execs Xvfb with -displayfd 3,
 * where fd 3 is the write end of a close-on-exec pipe. The parent reads the display number through
 * ReadDisplay. The destructor asks the server to stop with SIGTERM, then kills it with SIGKILL if
 * it is still running.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

extern char** environ;

namespace test_support {

platform::process::StartResult StartChild(std::wstring_view program, const std::vector<std::wstring>& args,
                                          platform::process::StartOptions options) {
  options.end_with_parent = true;
  return platform::process::StartProcessArgv(program, args, options);
}

namespace {

constexpr char kXvfb[] = "/usr/bin/Xvfb";

// Reads the display number Xvfb writes on `fd` once it listens; empty on time-out or exit.
std::string ReadDisplay(int fd, std::chrono::milliseconds wait) {
  std::string text;
  const auto end = std::chrono::steady_clock::now() + wait;
  // Reading stops at the first newline or after 16 bytes, so a reply with no newline cannot keep
  // it reading.
  while (text.find('\n') == std::string::npos && text.size() < 16) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    // An interrupted poll retries, and the time left is worked out again on each pass.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    char buf[16];
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    // A read of 0 means Xvfb closed its end before it wrote a whole line.
    if (n <= 0) return {};
    text.append(buf, static_cast<size_t>(n));
  }
  const size_t eol = text.find('\n');
  // For example, "99\n" gives ":99". An empty line, or any character that is not a digit, gives an
  // empty result.
  if (eol == std::string::npos || eol == 0) return {};
  for (size_t i = 0; i < eol; ++i) {
    if (text[i] < '0' || text[i] > '9') return {};
  }
  return ":" + text.substr(0, eol);
}

}  // namespace

ScopedXvfb::ScopedXvfb() {
  if (::access(kXvfb, X_OK) != 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls here. The pipe's write end becomes fd 3 (dup2 clears CLOEXEC).
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    if (::dup2(fds[1], 3) < 0) ::_exit(127);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    char* const argv[] = {const_cast<char*>(kXvfb), const_cast<char*>("-displayfd"), const_cast<char*>("3"),
                          const_cast<char*>("-screen"), const_cast<char*>("0"), const_cast<char*>("1024x768x24"),
                          const_cast<char*>("-nolisten"), const_cast<char*>("tcp"), nullptr};
    ::execve(kXvfb, argv, environ);
    ::_exit(127);
  }
  ::close(fds[1]);
  // When fork fails, pid_ stays -1, so display() is empty and the destructor does nothing.
  if (pid < 0) {
    ::close(fds[0]);
    return;
  }
  pid_ = pid;
  // pid_ is already set, so even when no display is read, the destructor still ends the server.
  display_ = ReadDisplay(fds[0], std::chrono::seconds(20));
  ::close(fds[0]);
}

ScopedXvfb::~ScopedXvfb() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Polls 200 times at 10 ms each, about two seconds, before it falls back to SIGKILL; the last
  // waitpid reaps the child.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    ::usleep(10'000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace test_support
