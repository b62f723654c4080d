/*
 * Starts, watches and ends child processes on Linux behind a Windows-style interface. The start
 * calls resolve the program path, ApplyOptions fills a SpawnRequest (working folder, user to drop
 * to, environment), and Spawn picks posix_spawn or a fork-and-exec path, turning errno into
 * Windows error codes. Each started child is wrapped in a Process holding a pidfd when the kernel
 * offers one; Wait, IsRunning and Terminate use it, and fall back to waitid or kill polling
 * without it. A child whose Process closes before it is reaped goes on a shared, mutex-guarded
 * orphan list that the next Spawn reaps without blocking.
 */
#include "platform/machine/posix_user.h"
#include "platform/process/process.h"

#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/machine/win_path.h"
#include "platform/process/command_line.h"
#include "platform/process/elevation.h"
#include "platform/text/text.h"

// The caller's environment, which BuildEnvironment copies into every child's.
extern char** environ;

namespace platform::process {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Codes used only here: ENOTDIR maps to path not found, and a missing xdg-open reports no
// association.
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorNoAssociation = 1155;

// Raw pidfd_open syscall; where the build lacks its number it fails with ENOSYS, so Spawn stores
// -1 and Open falls back to kill.
int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Signals through the pidfd, so the signal cannot reach another process that reused the id.
int PidfdSendSignal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
  (void)pidfd;
  (void)sig;
  errno = ENOSYS;
  return -1;
#endif
}

// ENOENT rarely arrives here, because Spawn maps it to the caller's own not-found code first;
// EISDIR (the program path is a folder) reports access denied, and any unlisted errno reports a
// general failure.
uint32_t ErrnoToWindows(int e) {
  switch (e) {
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR: return kErrorAccessDenied;
    case ENOEXEC:
    case ELIBBAD: return kErrorBadExeFormat;
    case ENOMEM:
    case EAGAIN: return kErrorNotEnoughMemory;
    case E2BIG:
    case EINVAL: return kErrorInvalidParameter;
    default: return kErrorGenFailure;
  }
}

// Children whose Process was closed before they ended; reaped without blocking later, so
// they do not stay zombies for the rest of our life.
std::mutex& OrphanMutex() {
  // Allocated and never freed, so the mutex and list outlive static destruction while a Process
  // destructor may still use them.
  static auto* m = new std::mutex;
  return *m;
}
std::vector<pid_t>& Orphans() {
  static auto* v = new std::vector<pid_t>;
  return *v;
}

// waitpid returns the pid once reaped and -1 once the child is no longer ours; both drop the
// entry, while 0 (still running) keeps it.
void ReapOrphans() {
  std::lock_guard<std::mutex> lock(OrphanMutex());
  auto& list = Orphans();
  list.erase(std::remove_if(list.begin(), list.end(),
                            [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; }),
             list.end());
}

// Native path of a program or folder given as a Windows path or an absolute native path.
fs::path ResolvePath(std::wstring_view path) {
  // An empty result is what callers treat as not found.
  if (path.empty()) return {};
  if (path[0] == L'/') return fs::path(text::WideToUtf8(path));
  return machine::ToNativePath(std::wstring(path));
}

// Owns the strings plus a null-terminated array of pointers into them, as exec and posix_spawn
// take; strings_ is never changed after construction, so the pointers stay valid while the object
// lives.
class CStringArray {
 public:
  explicit CStringArray(std::vector<std::string> strings) : strings_(std::move(strings)) {
    for (auto& s : strings_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
  }
  char** get() { return ptrs_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> ptrs_;
};

// Drops every inherited entry whose name an extra entry redefines, then appends the extras: with
// PATH=/bin inherited and PATH=/opt extra, only PATH=/opt remains, at the end. An entry without
// '=' counts entirely as its name.
std::vector<std::string> BuildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
      return std::string_view(x).substr(0, x.find('=')) == name;
    });
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

struct SpawnRequest {
  std::string exe;             // path, or a bare name searched on PATH when search_path
  bool search_path = false;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string cwd;             // empty: inherit
  std::optional<InvokingUser> drop_to;
  bool end_with_parent = false;
};

// Every signal to reset to its default in the child, skipping the two that cannot be caught and
// the range the C library reserves below SIGRTMIN.
void FillDefaultSignals(sigset_t* set) {
  sigemptyset(set);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    if (sig >= 32 && sig < SIGRTMIN) continue;  // reserved by the C library
    sigaddset(set, sig);
  }
}

// posix_spawn: the ordinary road.
int SpawnPlain(SpawnRequest& request, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The child changes folder before exec, leaving this process's own folder untouched.
  if (!request.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, request.cwd.c_str());
  sigset_t none, defaults;
  sigemptyset(&none);
  FillDefaultSignals(&defaults);
  // The child starts with no blocked signals and default dispositions, whatever mask and handlers
  // this thread has.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  CStringArray argv(request.argv), env(request.env);
  // posix_spawnp searches PATH; in this file only the xdg-open request sets search_path.
  int rc = request.search_path
               ? posix_spawnp(pid, request.exe.c_str(), &actions, &attr, argv.get(), env.get())
               : posix_spawn(pid, request.exe.c_str(), &actions, &attr, argv.get(), env.get());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// fork + (drop to the invoking user, end with this thread) + exec; posix_spawn can do neither.
// Only async-signal-safe calls run in the child; an exec failure comes back through a pipe.
int SpawnForked(SpawnRequest& request, pid_t* pid) {
  const std::optional<InvokingUser>& user = request.drop_to;
  // Everything the child needs is resolved here, before the fork.
  std::vector<gid_t> groups;
  passwd pw{};
  std::vector<char> buffer;
  // The first getgrouplist call has room for 32 groups; with more it fails and sets n to the real
  // count, so the second call fits.
  if (user && machine::LookUpUser(user->uid, &pw, &buffer)) {
    int n = 32;
    groups.resize(n);
    if (getgrouplist(pw.pw_name, user->gid, groups.data(), &n) < 0) {
      groups.resize(n);
      getgrouplist(pw.pw_name, user->gid, groups.data(), &n);
    }
    groups.resize(n);
  }
  // When the user lookup failed, the child keeps only its primary group.
  if (user && groups.empty()) groups.push_back(user->gid);
  const pid_t parent = ::getpid();
  CStringArray argv(request.argv), env(request.env);
  int pipefd[2];
  // O_CLOEXEC lets a successful exec close the write end, so the parent reads end of file; a
  // failed exec writes its errno instead.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return errno;
  sigset_t all, old;
  sigfillset(&all);
  // Blocking every signal across fork keeps inherited handlers from running in the child before
  // they are reset; the parent restores its mask after the fork.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t child = ::fork();
  if (child == 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      // Inherited handlers would run this program's code inside the child, so each is reset to
      // default.
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    int err = 0;
    // Credentials first: changing them clears the parent-death signal.
    if (user && (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(user->gid) != 0 ||
                 ::setuid(user->uid) != 0)) {
      err = errno ? errno : EPERM;
    } else if (request.end_with_parent &&
               (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)) {
      err = ESRCH;  // the parent has already gone
    } else if (!request.cwd.empty() && ::chdir(request.cwd.c_str()) != 0) {
      err = errno;
    } else {
      // Unblocked just before exec, so the new program starts with an empty mask.
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (request.search_path) {
        ::execvpe(request.exe.c_str(), argv.get(), env.get());
      } else {
        ::execve(request.exe.c_str(), argv.get(), env.get());
      }
      err = errno;
    }
    ssize_t ignored = ::write(pipefd[1], &err, sizeof(err));
    (void)ignored;
    ::_exit(127);
  }
  // Saved before pthread_sigmask can overwrite errno.
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(pipefd[1]);
  if (child < 0) {
    ::close(pipefd[0]);
    return fork_errno;
  }
  int child_err = 0;
  ssize_t got;
  do {
    got = ::read(pipefd[0], &child_err, sizeof(child_err));
  } while (got < 0 && errno == EINTR);
  ::close(pipefd[0]);
  // A whole int means the child failed before or at exec; it is reaped here so it leaves no
  // zombie, and its errno is returned.
  if (got == static_cast<ssize_t>(sizeof(child_err))) {
    ::waitpid(child, nullptr, 0);
    return child_err;
  }
  *pid = child;
  return 0;
}

// A normal exit gives its low 8 bits; a signal death gives the code Terminate recorded, else 128
// plus the signal, so SIGKILL (9) gives 137.
uint32_t CodeFromInfo(const siginfo_t& info, const std::optional<uint32_t>& terminate_code) {
  if (info.si_code == CLD_EXITED) return static_cast<uint32_t>(info.si_status) & 0xFF;
  if (terminate_code) return *terminate_code;
  return 128u + static_cast<uint32_t>(info.si_status);
}

}  // namespace

// Gives this file's code access to Process's private constructor.
struct ProcessAccess {
  static Process Make(uint32_t pid, int pidfd, bool child) { return Process(pid, pidfd, child); }
};

namespace {

// Orphans are reaped first; the forked road is taken only to drop credentials or tie the child to
// this thread. ENOENT becomes the caller's code, so a missing xdg-open reports no association
// while a missing program reports file not found.
StartResult Spawn(SpawnRequest request, uint32_t not_found_error) {
  ReapOrphans();
  pid_t pid = 0;
  int rc = request.drop_to || request.end_with_parent ? SpawnForked(request, &pid) : SpawnPlain(request, &pid);
  StartResult result;
  if (rc != 0) {
    result.error = rc == ENOENT ? not_found_error : ErrnoToWindows(rc);
    return result;
  }
  // -1 on kernels without pidfd_open; the Process then polls.
  int pidfd = PidfdOpen(pid);  // our unreaped child: the id cannot be recycled yet
  result.process.emplace(ProcessAccess::Make(static_cast<uint32_t>(pid), pidfd, true));
  return result;
}

// Fills cwd and user of `request` from the options; a Windows error on failure.
uint32_t ApplyOptions(const StartOptions& options, SpawnRequest* request) {
  if (!options.working_dir.empty()) {
    fs::path dir = ResolvePath(options.working_dir);
    std::error_code ec;
    // A working folder that is missing or not a folder fails here, before anything is spawned.
    if (dir.empty() || !fs::is_directory(dir, ec)) return kErrorDirectory;
    request->cwd = dir.string();
  }
  if (options.de_elevate) request->drop_to = DeElevationTarget();
  request->end_with_parent = options.end_with_parent;
  request->env = BuildEnvironment(options.extra_env);
  return 0;
}

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

bool LooksLikeUrl(std::wstring_view s) {
  size_t colon = s.find(L':');
  if (colon == std::wstring_view::npos || colon < 2) return false;  // "C:" is a drive
  auto alpha = [](wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); };
  if (!alpha(s[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    wchar_t c = s[i];
    if (!alpha(c) && !(c >= L'0' && c <= L'9') && c != L'+' && c != L'-' && c != L'.') return false;
  }
  return true;
}

StartResult StartXdgOpen(const std::string& target, const StartOptions& options) {
  SpawnRequest request;
  if (uint32_t err = ApplyOptions(options, &request)) return StartResult{std::nullopt, err};
  request.exe = "xdg-open";
  request.search_path = true;
  request.argv = {"xdg-open", target};
  return Spawn(std::move(request), kErrorNoAssociation);
}

}  // namespace

Process::~Process() { Close(); }

// The source is left with pid 0 and marked reaped, so its destructor neither orphans the child nor
// closes the pidfd.
Process::Process(Process&& other) noexcept
    : pid_(other.pid_),
      pidfd_(other.pidfd_),
      child_(other.child_),
      reaped_(other.reaped_),
      exit_code_(other.exit_code_),
      terminate_code_(other.terminate_code_) {
  other.pidfd_ = -1;
  other.pid_ = 0;
  other.reaped_ = true;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Close();
    pid_ = other.pid_;
    pidfd_ = other.pidfd_;
    child_ = other.child_;
    reaped_ = other.reaped_;
    exit_code_ = other.exit_code_;
    terminate_code_ = other.terminate_code_;
    other.pidfd_ = -1;
    other.pid_ = 0;
    other.reaped_ = true;
  }
  return *this;
}

// An unreaped child gets one non-blocking reap; if it still runs, its id goes on the orphan list
// for a later Spawn.
void Process::Close() {
  if (child_ && !reaped_ && pid_ != 0 && !Reap(false)) {
    std::lock_guard<std::mutex> lock(OrphanMutex());
    Orphans().push_back(static_cast<pid_t>(pid_));
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  reaped_ = true;
}

// True once the child is gone, with its code recorded when the kernel reported one; false while it
// runs or when it is not our child.
bool Process::Reap(bool block) {
  if (reaped_) return true;
  if (!child_) return false;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | (block ? 0 : WNOHANG));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // ECHILD: somebody else reaped it; its code is lost.
    reaped_ = true;
    return true;
  }
  // With WNOHANG and no state change, waitid leaves si_pid at 0.
  if (info.si_pid == 0) return false;  // still running
  reaped_ = true;
  exit_code_ = CodeFromInfo(info, terminate_code_);
  return true;
}

uint32_t Process::Wait(std::optional<std::chrono::milliseconds> timeout) {
  // Repeated Waits after the end return the same code; a process that is not our child gives 0.
  if (reaped_) return exit_code_.value_or(0);
  const bool forever = !timeout;
  const auto deadline = forever ? Clock::time_point::max() : Clock::now() + *timeout;
  if (pidfd_ >= 0) {
    for (;;) {
      int ms = -1;
      if (!forever) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        // Round up so a wait never ends before its time-out.
        ms = static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX));
      }
      pollfd pfd{pidfd_, POLLIN, 0};
      int rc = ::poll(&pfd, 1, ms);
      // A readable pidfd means the process has ended.
      if (rc > 0) break;
      if (rc < 0 && errno != EINTR) return kStillActive;
      // A time-out of 0 still polls once for up to 1 ms before reporting the process as still
      // running.
      if (rc == 0 && !forever && Clock::now() >= deadline) return kStillActive;
    }
    if (child_) {
      // The process has already ended, so this blocking reap returns at once.
      Reap(true);
    } else {
      reaped_ = true;
    }
    return exit_code_.value_or(0);
  }
  // No pidfd (old kernel): poll with short pauses.
  auto pause = std::chrono::microseconds(500);
  for (;;) {
    if (child_) {
      if (Reap(false)) return exit_code_.value_or(0);
    } else if (::kill(static_cast<pid_t>(pid_), 0) != 0 && errno == ESRCH) {
      reaped_ = true;
      return 0;
    }
    auto now = Clock::now();
    if (now >= deadline) return kStillActive;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    // The pause grows from 0.5 ms through 1, 2, 4 and 8 ms and then stays at 16 ms.
    if (pause < std::chrono::milliseconds(10)) pause *= 2;
  }
}

bool Process::IsRunning() {
  if (reaped_) return false;
  if (child_) return !Reap(false);
  if (pidfd_ >= 0) {
    pollfd pfd{pidfd_, POLLIN, 0};
    // A zero-timeout poll that finds nothing ready means the process still runs.
    return ::poll(&pfd, 1, 0) == 0;
  }
  return !(::kill(static_cast<pid_t>(pid_), 0) != 0 && errno == ESRCH);
}

bool Process::Terminate(uint32_t exit_code) {
  if (reaped_ || pid_ == 0) return false;
  // Recorded before the signal is sent, so the reap that follows reports it as the exit code.
  terminate_code_ = exit_code;
  int rc = pidfd_ >= 0 ? PidfdSendSignal(pidfd_, SIGKILL) : ::kill(static_cast<pid_t>(pid_), SIGKILL);
  return rc == 0;
}

std::optional<Process> Process::Open(uint32_t pid) {
  // 0 and ids beyond INT_MAX are no single valid pid_t.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return std::nullopt;
  int fd = PidfdOpen(static_cast<pid_t>(pid));
  if (fd >= 0) return Process(pid, fd, false);
  // Without pidfd_open, a process that kill with signal 0 reaches is opened without a pidfd.
  if (errno == ENOSYS && ::kill(static_cast<pid_t>(pid), 0) == 0) return Process(pid, -1, false);
  return std::nullopt;
}

StartResult StartProcessArgv(std::wstring_view program, const std::vector<std::wstring>& args,
                             const StartOptions& options) {
  fs::path exe = ResolvePath(program);
  if (exe.empty()) return StartResult{std::nullopt, kErrorFileNotFound};
  SpawnRequest request;
  if (uint32_t err = ApplyOptions(options, &request)) return StartResult{std::nullopt, err};
  request.exe = exe.string();
  // argv[0] is the program as the caller wrote it, while exe holds the native path.
  request.argv.push_back(text::WideToUtf8(program));
  for (const auto& a : args) request.argv.push_back(text::WideToUtf8(a));
  return Spawn(std::move(request), kErrorFileNotFound);
}

StartResult StartProcess(std::wstring_view program, std::wstring_view parameters,
                         const StartOptions& options) {
  return StartProcessArgv(program, SplitParameters(parameters), options);
}

StartResult ShellOpen(std::wstring_view file_or_url, std::wstring_view parameters,
                      const StartOptions& options) {
  while (!file_or_url.empty() && IsBlank(file_or_url.front())) file_or_url.remove_prefix(1);
  // Leading blanks are skipped; nothing left means file not found.
  if (file_or_url.empty()) return StartResult{std::nullopt, kErrorFileNotFound};
  if (LooksLikeUrl(file_or_url)) return StartXdgOpen(text::WideToUtf8(file_or_url), options);
  fs::path native = ResolvePath(file_or_url);
  struct stat st;
  if (native.empty() || ::stat(native.c_str(), &st) != 0) {
    return StartResult{std::nullopt, kErrorFileNotFound};
  }
  // Programs keep their Windows names: a ".exe" is always started, never handed to an opener.
  std::wstring ext = text::ToLower(machine::winpath::Extension(file_or_url));
  // A regular file is started when its name ends in ".exe" or it has its execute bit;
  // "C:\\g\\a.exe" is started even without that bit.
  if (S_ISREG(st.st_mode) && (ext == L".exe" || ::access(native.c_str(), X_OK) == 0)) {
    return StartProcess(file_or_url, parameters, options);
  }
  // Folders and other existing files go to xdg-open by native path.
  return StartXdgOpen(native.string(), options);
}

bool TerminateProcessById(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

std::filesystem::path CurrentExeNativePath() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

std::wstring CurrentExePath() {
  fs::path native = CurrentExeNativePath();
  if (native.empty()) return {};
  // The Windows path when a drive maps to the file, else the native path text.
  if (auto win = machine::ToWindowsPath(native)) return *win;
  return text::Utf8ToWide(native.string());
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::gettid()); }

std::filesystem::path ModulePathOf(const void* address) {
  if (!address) return {};
  // _dl_find_object takes no lock, where dladdr waits for the loader's: a library that another
  // thread is loading (start-up loads the window kit's beside its first steps) would hold it.
  dl_find_object found{};
  // A non-zero result means no loaded object covers the address.
  if (::_dl_find_object(const_cast<void*>(address), &found) != 0 || !found.dlfo_link_map) return {};
  const char* name = found.dlfo_link_map->l_name;
  // The main program has no name in the loader's list: its path comes from /proc.
  if (!name || !*name) return CurrentExeNativePath();
  fs::path path(name);
  std::error_code ec;
  // A relative loader name falls back to the executable's path.
  if (!path.is_absolute()) return CurrentExeNativePath();
  fs::path canonical = fs::weakly_canonical(path, ec);
  // weakly_canonical resolves links; on error the loader's name is returned as it stands.
  return ec ? path : canonical;
}

}  // namespace platform::process
