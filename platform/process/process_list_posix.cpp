#include "platform/process/process_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/machine/machine.h"
#include "platform/text/text.h"

namespace platform::process {
namespace {

namespace fs = std::filesystem;

std::optional<uint32_t> ParsePid(const char* name) {
  if (!*name) return std::nullopt;
  uint64_t v = 0;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// The executable of a process; the kernel marks a replaced or removed file " (deleted)".
std::optional<fs::path> ExePath(uint32_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  static constexpr std::string_view kDeleted = " (deleted)";
  if (buf.size() > kDeleted.size() && buf.compare(buf.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    buf.resize(buf.size() - kDeleted.size());
  }
  return fs::path(buf);
}

// A process's environment as it was when it started, NUL-separated; nullopt when it cannot be
// read (another user's process, one that has ended) or is larger than any the kernel starts.
std::optional<std::string> ReadEnvironment(uint32_t pid) {
  static constexpr size_t kMaxEnvironment = 8u << 20;
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || out.size() + static_cast<size_t>(n) > kMaxEnvironment) ok = false;
    if (n <= 0 || !ok) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return out;
}

// The first value of `name` in a NUL-separated environment block, as getenv finds it.
std::optional<std::string> ValueIn(const std::string& block, std::string_view name) {
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find('\0', pos);
    if (end == std::string::npos) end = block.size();
    std::string_view entry(block.data() + pos, end - pos);
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    pos = end + 1;
  }
  return std::nullopt;
}

fs::path Comparable(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  if (ec) c = p.lexically_normal();
  if (!c.has_filename() && c.has_parent_path() && c != c.root_path()) c = c.parent_path();
  return c;
}

// Which processes run on this machine: a process belongs to the machine its environment named
// when it started (PLAYNOOK_MACHINE, else the default root of its own XDG_DATA_HOME, HOME or
// user), which is how it chose its machine root. This process always belongs to its own.
class MachineFilter {
 public:
  MachineFilter() : own_(Comparable(machine::MachineRoot())), self_(static_cast<uint32_t>(::getpid())) {}

  bool Holds(uint32_t pid) const {
    if (pid == self_) return true;
    const std::optional<std::string> env = ReadEnvironment(pid);
    if (!env) return false;
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return false;
    const auto value = [&](std::string_view name) { return ValueIn(*env, name); };
    const std::optional<std::string> m = value("PLAYNOOK_MACHINE"), x = value("XDG_DATA_HOME"), h = value("HOME");
    fs::path root = machine::MachineRootFor(m ? m->c_str() : nullptr, x ? x->c_str() : nullptr,
                                            h ? h->c_str() : nullptr, st.st_uid);
    if (root.is_relative()) {
      std::error_code ec;
      const fs::path cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
      if (ec) return false;
      root = cwd / root;
    }
    return Comparable(root) == own_;
  }

 private:
  fs::path own_;
  uint32_t self_;
};

uint64_t TicksTo100ns(uint64_t ticks) {
  static const uint64_t hz = [] {
    long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<uint64_t>(v) : 100u;
  }();
  return ticks * (10'000'000ull / hz);
}

// The processes of this machine whose executable name passes `wanted`.
template <typename Wanted>
std::vector<ProcessEntry> Scan(const Wanted& wanted) {
  const MachineFilter on_machine;
  std::vector<ProcessEntry> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    std::optional<uint32_t> pid = ParsePid(e->d_name);
    if (!pid) continue;
    std::optional<fs::path> exe = ExePath(*pid);
    if (!exe) continue;
    ProcessEntry entry;
    entry.pid = *pid;
    entry.exe_name = text::Utf8ToWide(exe->filename().string());
    if (!wanted(entry.exe_name) || !on_machine.Holds(*pid)) continue;
    entry.exe_path = std::move(*exe);
    out.push_back(std::move(entry));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return out;
}

}  // namespace

std::vector<ProcessEntry> ListProcesses() {
  return Scan([](const std::wstring&) { return true; });
}

std::vector<uint32_t> FindProcessesByName(std::wstring_view exe_name) {
  std::vector<uint32_t> pids;
  if (exe_name.empty()) return pids;
  for (const ProcessEntry& p : Scan([&](const std::wstring& name) { return text::EqualsNoCase(name, exe_name); })) {
    pids.push_back(p.pid);
  }
  return pids;
}

std::optional<SystemTimes> GetSystemTimes() {
  std::ifstream in("/proc/stat");
  std::string label;
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  if (!(in >> label >> user >> nice >> system >> idle >> iowait >> irq >> softirq) || label != "cpu") {
    return std::nullopt;
  }
  in >> steal;  // absent on very old kernels
  SystemTimes t;
  t.idle = TicksTo100ns(idle + iowait);
  t.kernel = TicksTo100ns(system + irq + softirq + steal + idle + iowait);
  t.user = TicksTo100ns(user + nice);
  return t;
}

std::optional<ProcessTimes> GetProcessTimes(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  size_t close = line.rfind(')');  // the task name may hold blanks and parentheses
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  // Fields after the name: state(3) ppid pgrp session tty tpgid flags minflt cminflt majflt
  // cmajflt utime(14) stime(15).
  std::string field;
  for (int i = 3; i <= 13; ++i) {
    if (!(rest >> field)) return std::nullopt;
  }
  uint64_t utime = 0, stime = 0;
  if (!(rest >> utime >> stime)) return std::nullopt;
  ProcessTimes t;
  t.user = TicksTo100ns(utime);
  t.kernel = TicksTo100ns(stime);
  return t;
}

uint64_t TickCount64() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000u;
}

}  // namespace platform::process
