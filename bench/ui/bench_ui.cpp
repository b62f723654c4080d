// The installer window's start-up and idle cost:
//   first frame: from the process start (exec) to the window's first frame on screen;
//   idle CPU: CPU time of the whole process while the window sits idle with its timers;
//   memory: resident size once the first frame is up;
//   repaint: one repaint of the window after a new progress-like text (p50 and p99 of 200), the
//            anchor of the installer window's post-to-paint time.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/resources/resources.h"
#include "platform/ui_kit/kit.h"
#include "platform/ui_kit/skin_archive.h"

namespace {

class InstallerWindow : public ui::Window {
 public:
  std::string GetWindowClassName() const override { return "cobblet_install_bench"; }
  std::string GetSkinFile() const override { return "cobblet_install_ui.xml"; }
};

// Milliseconds since this process was started: from the launcher's fork when it says when that
// was (PN_UI_BENCH_FORKED_AT_MS, the steady clock's milliseconds, as installer_window_bench
// measures the installer), else from /proc (clock ticks since boot, 10 ms steps).
double MsSinceProcessStart() {
  if (const char* forked = std::getenv("PN_UI_BENCH_FORKED_AT_MS")) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6 - std::atof(forked);
  }
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22) start_ticks = std::stoull(field);
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  double now_ms = now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
  return now_ms - start_ticks * 1000.0 / sysconf(_SC_CLK_TCK);
}

// Resident memory of the process in MiB.
double RssMib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

double CpuMs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  if (!ui::Initialize()) {
    std::fprintf(stderr, "bench ui: %s\n", ui::InitializeError().c_str());
    return 1;
  }
  auto zip = platform::resources::FindResource("ZIPRES", "102");
  if (!zip || !ui::LoadSkinArchive(*zip)) return 1;
  InstallerWindow window;
  ui::CreateParams params;
  params.title = L"墨帆玩舍";
  if (!window.Create(params)) {
    std::fprintf(stderr, "bench ui: %s\n", window.error().c_str());
    return 1;
  }
  window.FindControl("title_tag_label")->SetVisible(false);
  window.ShowWindow(true);
  ui::RunLoopUntil([&] { return window.paint_count() > 0; });
  const double first_frame = MsSinceProcessStart();
  const double rss = RssMib();

  // Repaints after a text change in a visible label, each text new as a progress text is.
  ui::Control* label = window.FindControl("service_notice_label");
  std::vector<double> repaints;
  for (int i = 0; label && i < 200; ++i) {
    wchar_t text[64];
    std::swprintf(text, 64, L"%.2f%% 正在下载，请稍候...", i * 0.37);
    const int paints = window.paint_count();
    const auto r0 = std::chrono::steady_clock::now();
    label->SetText(text);
    ui::RunUntilIdle();
    if (window.paint_count() > paints) {
      repaints.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - r0).count());
    }
  }
  std::sort(repaints.begin(), repaints.end());
  auto percentile = [&](double f) {
    return repaints.empty() ? -1.0 : repaints[std::min(repaints.size() - 1, static_cast<std::size_t>(f * repaints.size()))];
  };

  // The installing card's timers run as in the real window (carousel 5 s, disk space 3 s).
  window.SetTimer(window.FindControl("installing_card"), 1, 5000);
  window.SetTimer(window.FindControl("left_space_label"), 2, 3000);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    window.Close(1);
  });
  const double cpu0 = CpuMs();
  const auto t0 = std::chrono::steady_clock::now();
  window.ShowModal();
  const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const double idle_cpu = 100.0 * (CpuMs() - cpu0) / wall;
  closer.join();
  ui::Shutdown();

  std::printf("bench ui_first_frame: %.1f ms\n", first_frame);
  std::printf("bench ui_idle_cpu: %.2f %% (goal < 1) %s\n", idle_cpu, idle_cpu < 1 ? "ok" : "short");
  std::printf("bench ui_rss: %.1f MiB (goal < 60) %s\n", rss, rss < 60 ? "ok" : "short");
  std::printf("bench ui_repaint: p50 %.2f ms, p99 %.2f ms (664x480)\n", percentile(0.5), percentile(0.99));
  return 0;
}
