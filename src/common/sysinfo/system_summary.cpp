/*
 * Collects per-process CPU and memory figures and the machine facts for a diagnosis summary. CPU
 * samplers live in one process-wide map keyed by pid and guarded by a single mutex.
 * SampleProcessCpuUsage creates and reuses them, and PruneProcessCpuUsage drops those whose pid is
 * not in the caller's live set. WmiQueryFirstText answers only two fixed query strings from the
 * platform fact readers, and GetSystemSummary calls the readers in a fixed order to build its
 * label and text rows.
 */
#include "src/common/sysinfo/system_summary.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "platform/facts/firmware.h"
#include "platform/facts/memory.h"
#include "platform/facts/os.h"
#include "platform/text/text.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/process_util.h"
#include "src/common/base/registry_util.h"
#include "src/common/base/system_info.h"
#include "src/common/sysinfo/gpu_adapters.h"
#include "src/common/sysinfo/graphics_info.h"

namespace base {
namespace {

// The samples of the processes seen so far. Never destroyed: a diagnosis still sampling at
// exit uses them.
struct Samples {
  std::mutex mutex;
  std::map<uint32_t, std::unique_ptr<ProcessCpuSampler>> by_pid;  // guarded by mutex
};
Samples& CpuSamples() {
  // Heap-allocated and never deleted, so no destructor runs at exit; the function-local static
  // creates it once, even with concurrent first callers.
  static auto* const samples = new Samples;
  return *samples;
}

}  // namespace

int32_t SampleProcessCpuUsage(uint32_t pid) {
  if (pid == 0) return -1;
  Samples& samples = CpuSamples();
  std::lock_guard<std::mutex> lock(samples.mutex);
  // operator[] inserts an empty pointer for a new pid, and the next line fills it; the sampler
  // then stays in the map for later calls until it is pruned.
  auto& sample = samples.by_pid[pid];
  if (!sample) sample = std::make_unique<ProcessCpuSampler>(pid);
  // Up to three reads, with a 250 ms sleep after each -1 (the last one too), all while the mutex
  // is held, so other callers can wait about 750 ms.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int usage = GetProcessCpuUsage(sample.get());
    if (usage != -1) return usage;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return -1;
}

void PruneProcessCpuUsage(const std::set<uint32_t>& live) {
  // An empty set keeps every sampler instead of erasing them all.
  if (live.empty()) return;
  Samples& samples = CpuSamples();
  std::lock_guard<std::mutex> lock(samples.mutex);
  for (auto it = samples.by_pid.begin(); it != samples.by_pid.end();) {
    if (live.count(it->first)) ++it;
    else it = samples.by_pid.erase(it);
  }
}

size_t CpuSampleCountForTesting() {
  Samples& samples = CpuSamples();
  std::lock_guard<std::mutex> lock(samples.mutex);
  return samples.by_pid.size();
}

uint64_t GetProcessPrivateMemoryKb(uint32_t pid) {
  // Bytes shifted right by 10 give whole KiB, rounded down: 1535 bytes gives 1, and an unknown
  // size gives 0.
  return platform::facts::ProcessPrivateMemoryBytes(pid).value_or(0) >> 10;
}

std::wstring GetOsDisplayName() {
  std::string name = platform::facts::OsPrettyName().value_or("");
  if (name.empty()) name = "Linux";
  std::wstring text = platform::text::Utf8ToWide(name);
  // Only the codes 9 and 0 add a bitness word; any other code adds none. With name N and kernel K,
  // code 9 gives "N 64位 K", and a missing kernel release leaves a trailing space.
  uint16_t arch = GetNativeProcessorArchitecture(false);
  if (arch == 9) text += L" 64位";
  else if (arch == 0) text += L" 32位";
  text += L" ";
  text += platform::text::Utf8ToWide(platform::facts::KernelRelease().value_or(""));
  return text;
}

std::optional<std::wstring> WmiQueryFirstText(const std::wstring& query, const std::wstring& property) {
  std::string value;
  if (query == L"SELECT * FROM Win32_Processor" && property == L"Name") {
    value = GetCpuBrandString();
  } else if (query == L"SELECT * FROM Win32_BaseBoard" && property == L"Product") {
    auto board = platform::facts::DmiValue(platform::facts::DmiField::kBoardName);
    if (!board) return std::nullopt;
    // Keeps the text before the first newline; with no newline, find returns npos and the whole
    // value is kept.
    value = board->substr(0, board->find('\n'));
  } else {
    return std::nullopt;
  }
  while (!value.empty() && (value.back() == ' ' || value.back() == '\n')) value.pop_back();
  if (value.empty()) return std::nullopt;
  return platform::text::Utf8ToWide(value);
}

std::vector<std::pair<std::wstring, std::wstring>> GetSystemSummary() {
  std::vector<std::pair<std::wstring, std::wstring>> rows;
  rows.emplace_back(L"操作系统", GetOsDisplayName());
  rows.emplace_back(L"CPU型号", WmiQueryFirstText(L"SELECT * FROM Win32_Processor", L"Name").value_or(L""));
  rows.emplace_back(L"主板", WmiQueryFirstText(L"SELECT * FROM Win32_BaseBoard", L"Product").value_or(L""));
  std::wstring memory;
  const platform::facts::MemoryInfo meminfo = platform::facts::ReadMemoryInfo();
  uint64_t total = meminfo.total_bytes.value_or(0);
  uint64_t available = meminfo.available_bytes.value_or(0);
  if (total != 0) {
    // Available memory is rounded down and total memory rounded up to whole GiB: 8,000,000,000
    // total and 3,000,000,000 available bytes give 2GB available of 8GB. An unknown total leaves
    // the row empty.
    memory = fmt::format(L"{}GB（可用）/ {}GB（总内存）", available >> 30, (total + (1ull << 30) - 1) >> 30);
  }
  rows.emplace_back(L"内存", memory);
  rows.emplace_back(L"显卡型号", GetDisplayAdaptersText());
  rows.emplace_back(L"OpenGL版本", platform::text::Utf8ToWide(GraphicInfoDetector::GetInstance().opengl_version));
  MultiInst& mi = MultiInst::GetInstance();
  rows.emplace_back(L"墨帆玩舍版本", mi.GetMainVersion());
  rows.emplace_back(L"墨帆玩舍路径", mi.GetComponentVersionPath(kComponentEmulator, false));
  rows.emplace_back(L"性能配置", GetPerformanceModeText());
  return rows;
}

}  // namespace base

std::wstring GetPerformanceModeText() {
  base::ScopedConsoleUserRegistry guard;
  constexpr uint64_t kMissing = ~0ull;
  uint64_t mode = base::RegReadQword(base::kHkeyCurrentUser, L"SOFTWARE\\Morvane\\Playnook\\Settings\\Common",
                                     L"PerformanceMode", kMissing);
  // An unset value reads as kMissing and, like any value above 3, gives empty text.
  switch (mode) {
    case 0: return L"高";
    case 1: return L"中";
    case 2: return L"低";
    case 3: return L"自定义";
    default: return L"";
  }
}
