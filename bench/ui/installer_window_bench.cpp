// The real installer window, driven like a user through the window kit's automation channel:
//   first frame: from starting the installer program to its window's first frame;
//   rss:         the installer's resident memory with the window up and the download running;
//   idle cpu:    CPU time of the installer's UI thread (and of the whole process) while a slow
//                download runs;
//   post to paint: the window's own p99 from a posted progress message to the paint after it.
// Usage: installer_window_bench INSTALLER IDLE_SECONDS (the environment names the machine, the
// backend and the video driver). Prints "first_frame_ms rss_mib process_cpu_pct ui_thread_cpu_pct
// p99_ms downloading|not-downloading".
// installer_window_bench --anchor UI_BENCH IDLE_SECONDS starts the anchor as it starts the
// installer, telling it when it forked (PN_UI_BENCH_FORKED_AT_MS), so that both first frames
// count from the same point; the anchor's lines are its own.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "platform/shm/shared_memory.h"
#include "platform/ui_kit/automation.h"
#include "platform/ui_kit/window_finder.h"

namespace {

double NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

double RssMib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// utime + stime of the process (all threads), or of one of its threads, in milliseconds.
double CpuMs(pid_t pid, pid_t tid = 0) {
  std::ifstream in(tid ? "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat"
                       : "/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return (utime + stime) * 1000.0 / sysconf(_SC_CLK_TCK);
}

std::string Ask(ui::WindowHandle w, const std::string& command) { return ui::Automate(w, command).value_or(""); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: installer_window_bench INSTALLER IDLE_SECONDS\n");
    return 2;
  }
  if (std::string_view(argv[1]) == "--anchor" && argc >= 4) {
    const std::string forked_at = std::to_string(NowMs());
    const pid_t anchor = fork();
    if (anchor == 0) {
      setenv("PN_UI_BENCH_FORKED_AT_MS", forked_at.c_str(), 1);
      execl(argv[2], argv[2], argv[3], static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(anchor, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  const int idle_seconds = std::atoi(argv[2]);
  const double t0 = NowMs();
  const pid_t pid = fork();
  if (pid == 0) {
    execl(argv[1], argv[1], "--mode=0", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::optional<ui::WindowHandle> window;
  double first_frame = -1;
  while (NowMs() - t0 < 20000) {
    if (!window) window = ui::FindWindowByClass("cobblet_install");
    if (window && Ask(*window, "paints") != "" && Ask(*window, "paints") != "0") {
      first_frame = NowMs() - t0;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  int rc = 1;
  if (first_frame >= 0) {
    Ask(*window, "click authorize_option");
    Ask(*window, "click install_btn");
    // Let the download get going, then leave the process alone while it downloads.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double rss = RssMib(pid);
    // The UI thread is the process's main thread.
    const double cpu0 = CpuMs(pid), ui0 = CpuMs(pid, pid), w0 = NowMs();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const double wall = NowMs() - w0;
    const double idle_cpu = 100.0 * (CpuMs(pid) - cpu0) / wall;
    const double ui_cpu = 100.0 * (CpuMs(pid, pid) - ui0) / wall;
    const std::string text = Ask(*window, "text installing_precent_label");
    const std::string p99 = Ask(*window, "post_to_paint 0.99");
    std::fprintf(stderr, "# post to paint p50 %s ms, p90 %s ms\n", Ask(*window, "post_to_paint 0.5").c_str(),
                 Ask(*window, "post_to_paint 0.9").c_str());
    const bool downloading = text.find("正在下载") != std::string::npos;
    std::printf("%.1f %.1f %.2f %.2f %s %s\n", first_frame, rss, idle_cpu, ui_cpu, p99.empty() ? "-1" : p99.c_str(),
                downloading ? "downloading" : "not-downloading");
    rc = downloading ? 0 : 3;
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // A killed program leaves its shared-memory objects in /dev/shm: the run's machine goes with
  // the run, so they go too.
  platform::shm::RemoveUnheldObjects();
  return rc;
}
