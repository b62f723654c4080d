#include "platform/process/process_list.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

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

uint64_t TicksTo100ns(uint64_t ticks) {
  static const uint64_t hz = [] {
    long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<uint64_t>(v) : 100u;
  }();
  return ticks * (10'000'000ull / hz);
}

}  // namespace

std::vector<ProcessEntry> ListProcesses() {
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
    entry.exe_path = std::move(*exe);
    out.push_back(std::move(entry));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return out;
}

std::vector<uint32_t> FindProcessesByName(std::wstring_view exe_name) {
  std::vector<uint32_t> pids;
  if (exe_name.empty()) return pids;
  for (const ProcessEntry& p : ListProcesses()) {
    if (text::EqualsNoCase(p.exe_name, exe_name)) pids.push_back(p.pid);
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
