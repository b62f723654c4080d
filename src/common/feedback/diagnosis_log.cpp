// diagnosis.log: the machine's and the product's facts, the watched processes and the system's
// processor use since the previous report of this process.
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/files/replace_file.h"
#include "platform/machine/machine.h"
#include "platform/machine/win_path.h"
#include "platform/process/process_list.h"
#include "platform/text/text.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/device_id.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/process_util.h"
#include "src/common/base/string_conv.h"
#include "src/common/base/system_info.h"
#include "src/common/feedback/diagnosis.h"
#include "src/common/sysinfo/gpu_adapters.h"
#include "src/common/sysinfo/graphics_info.h"
#include "src/common/sysinfo/system_summary.h"

namespace diagnosis {
namespace {

// Watched by name: the first running process's use and the memory of all of them.
constexpr const wchar_t* kWatchedByName[] = {L"DAVOriHeadless.exe", L"PlaynookEmulator.exe", L"Playnook.exe"};
// Watched per process, when the image path is the product's.
constexpr const wchar_t* kWatchedPerProcess[] = {L"PlikoAppEx.exe", L"PlikoAppHost.exe"};

// The system times of the previous report (process-wide, 0 at start).
std::mutex g_times_mutex;
// Starts at zero, so the first report of a process measures against zero and covers everything the
// counters had accumulated by then.
CpuTimes g_previous_times;

// Gives -1 when the times cannot be read and leaves the stored reading alone. Otherwise it
// measures and stores under one lock, so two reports running at once each measure their own
// interval.
int ReportSystemCpuUsage() {
  const std::optional<platform::process::SystemTimes> now = platform::process::GetSystemTimes();
  if (!now) return -1;
  const CpuTimes current{now->idle, now->kernel, now->user};
  std::lock_guard lock(g_times_mutex);
  const int usage = SystemCpuUsage(g_previous_times, current);
  g_previous_times = current;
  return usage;
}

// Uses the stream's default formatting, so -1 (no sample) prints as "-1" and 12.5 as "12.5".
std::string FormatCpu(double cpu) {
  std::ostringstream out;
  out << cpu;
  return out.str();
}

}  // namespace

// Kernel time includes idle, so kernel + user is the whole elapsed processor time. Example:
// previous {idle 100, kernel 300, user 100} and now {idle 150, kernel 400, user 200} give a total
// delta of 200 and an idle delta of 50, so (1 - 0.25) * 100 = 75. Equal totals return 100 before
// the division by zero.
int SystemCpuUsage(const CpuTimes& previous, const CpuTimes& now) {
  const std::uint64_t total = now.kernel + now.user;
  const std::uint64_t previous_total = previous.kernel + previous.user;
  if (total == previous_total) return 100;
  const float idle = static_cast<float>(now.idle - previous.idle);
  const float busy_total = static_cast<float>(total - previous_total);
  return static_cast<int>((1.0f - idle / busy_total) * 100.0f);
}

DiagnosisFacts GatherDiagnosisFacts() {
  DiagnosisFacts facts;
  base::CpuVendor vendor = base::CpuVendor::kUnknown;
  base::GetCpuInfo(&vendor, &facts.cpu_brand);
  facts.os_version = base::GetOsVersionString();
  for (const base::GpuAdapter& adapter : base::EnumDisplayAdapters()) {
    facts.adapters.insert(base::WideToAnsi(adapter.description));
  }
  const MultiInst& mi = MultiInst::GetInstance();
  facts.main_version = base::WideToUtf8(mi.GetMainVersion());
  facts.engine_version = base::WideToUtf8(mi.GetComponentVersion(kComponentEmulator));
  facts.image_version = base::WideToUtf8(mi.GetComponentVersion(kComponentImage));
  facts.box_version = base::WideToUtf8(mi.GetComponentVersion(kComponentBox));
  facts.guid = base::pral_guid::GetDeviceGuid();
  facts.channel_id = static_cast<std::uint32_t>(mi.GetChannelId());

  // Blocks until the graphics detector has its OpenGL info, before the system summary is read.
  GraphicInfoDetector::GetInstance().WaitOpenglInfo();
  for (const auto& [label, text] : base::GetSystemSummary()) {
    facts.summary.emplace_back(base::WideToAnsi(label), base::WideToAnsi(text));
  }

  std::set<std::uint32_t> live;
  // Each name always gives one line, even when no such process runs. CPU is sampled for the pid
  // that IsProcessRunning returns, and memory is summed over every process of that name. A stop is
  // checked before each name.
  for (const wchar_t* name : kWatchedByName) {
    if (StopRequested()) break;
    const std::uint32_t pid = base::IsProcessRunning(name);
    ProcessLine line;
    line.name = base::WideToAnsi(name);
    line.cpu = static_cast<double>(base::SampleProcessCpuUsage(pid));
    for (const platform::process::Process& process : base::OpenProcessesByName(name)) {
      line.private_kb += base::GetProcessPrivateMemoryKb(process.pid());
    }
    facts.processes.push_back(std::move(line));
    live.insert(pid);
  }
  const std::vector<platform::process::ProcessEntry> all = platform::process::ListProcesses();
  // Gives one line per listed process whose image path contains "Playnook" (case-sensitive). The
  // Windows form of the path is used when it converts, otherwise the native path. On a stop, the
  // break leaves only the inner loop; the next name's loop then breaks at its first entry.
  for (const wchar_t* name : kWatchedPerProcess) {
    for (const platform::process::ProcessEntry& entry : all) {
      if (StopRequested()) break;
      if (!platform::text::EqualsNoCase(entry.exe_name, name)) continue;
      const std::wstring image = platform::machine::ToWindowsPath(entry.exe_path).value_or(entry.exe_path.wstring());
      if (image.find(L"Playnook") == std::wstring::npos) continue;
      ProcessLine line;
      line.name = base::WideToAnsi(name);
      line.cpu = static_cast<double>(base::SampleProcessCpuUsage(entry.pid));
      line.private_kb = base::GetProcessPrivateMemoryKb(entry.pid);
      facts.processes.push_back(std::move(line));
      live.insert(entry.pid);
    }
  }
  // The pids sampled this round go to PruneProcessCpuUsage. The system share is read last, so its
  // interval ends after the process samples.
  base::PruneProcessCpuUsage(live);
  facts.system_cpu = ReportSystemCpuUsage();
  return facts;
}

// The line order is fixed. Adapters follow "GPU: " one per line, in the set's ascending byte
// order. A process line reads e.g. "Playnook.exe cpu:3.5 private memory:1024".
std::string FormatDiagnosisLog(const DiagnosisFacts& facts) {
  std::string out;
  out += "CPU: " + facts.cpu_brand + "\n";
  out += "windows version: " + facts.os_version + "\n";
  out += "GPU: \n";
  for (const std::string& adapter : facts.adapters) out += adapter + "\n";
  out += "MainVersion: " + facts.main_version + "\n";
  out += "CobbletVersion: " + facts.engine_version + "\n";
  out += "ImageVersion: " + facts.image_version + "\n";
  out += "WendleVersion: " + facts.box_version + "\n";
  out += "GUID: " + facts.guid + "\n";
  out += "ChannelId: " + std::to_string(facts.channel_id) + "\n";
  out += "env detect desc: \n";
  for (const auto& [label, text] : facts.summary) out += label + ": " + text + "\n";
  for (const ProcessLine& line : facts.processes) {
    out += line.name + " cpu:" + FormatCpu(line.cpu) + " private memory:" + std::to_string(line.private_kb) + "\n";
  }
  out += "system cpu usage:" + std::to_string(facts.system_cpu) + "\n";
  return out;
}

void WriteDiagnosisLog(const std::wstring& folder) {
  // The facts are taken even when the file cannot be written: the samples move on all the same.
  const std::string text = FormatDiagnosisLog(GatherDiagnosisFacts());
  // Replaced with mode 0644. kUnchanged means nothing was written; kReplacedNotDurable means the
  // file is written but its folder is not synced. Both are only logged and never reach the caller.
  const std::wstring path = platform::machine::winpath::Join(folder, L"diagnosis.log");
  std::error_code ec;
  switch (platform::files::ReplaceFile(path, text, &ec, 0644)) {
    case platform::files::ReplaceResult::kReplaced: break;
    case platform::files::ReplaceResult::kUnchanged: APP_LOG("write diagnosis log fail: {}", ec.message()); break;
    case platform::files::ReplaceResult::kReplacedNotDurable:
      APP_LOG("diagnosis log written, its folder not synced: {}", ec.message());
      break;
  }
}

}  // namespace diagnosis
