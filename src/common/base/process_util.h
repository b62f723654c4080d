// Processes by executable name, CPU-use sampling and the user's locale.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/process.h"

namespace base {

// Handles of every running process whose executable file name equals `exe_name` without
// regard to case; processes that cannot be opened are skipped. Empty name: none.
std::vector<platform::process::Process> OpenProcessesByName(std::wstring_view exe_name);

// Id of the first such process (lowest id), 0 when none runs.
uint32_t IsProcessRunning(std::wstring_view exe_name);

// Sampling state of one process's CPU use.
struct ProcessCpuSampler {
  explicit ProcessCpuSampler(uint32_t pid) : process_id(pid) {}
  uint64_t last_system_kernel = 0;
  uint64_t last_system_user = 0;
  uint64_t last_process_kernel = 0;
  uint64_t last_process_user = 0;
  std::atomic<int32_t> usage_percent{-1};  // -1 until two samples were taken
  uint64_t last_tick = 0;      // TickCount64 of the last sample, 0 = never
  std::atomic<int32_t> busy{0};
  uint32_t process_id = 0;
};

// The process's share of all processors' time since the previous sample, in percent; the
// last value when sampled less than 250 ms ago or while another thread samples it.
int GetProcessCpuUsage(ProcessCpuSampler* sampler);

// Country ("CN") and language-country ("zh-CN") of the user's locale; "DEFAULT_VALUE" for a
// part that cannot be told.
std::wstring GetUserCountryCode();
std::wstring GetUserLocaleName();

}  // namespace base
