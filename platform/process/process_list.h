// The system's process list and per-process facts from /proc.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::process {

struct ProcessEntry {
  uint32_t pid = 0;
  std::wstring exe_name;            // file name of the executable ("Playnook.exe")
  std::filesystem::path exe_path;   // native path of the executable
};

// Every process of this machine whose executable can be read (others' processes are skipped
// unless root), in ascending process id order. A process belongs to the machine whose root its
// environment named when it started (PLAYNOOK_MACHINE, else the default root of its own
// settings); this process always belongs to its own. Two machine roots on one host never see
// each other's processes.
std::vector<ProcessEntry> ListProcesses();

// Ids of the processes whose executable file name equals `exe_name` without regard to case
// (the full name, never the 15-character kernel task name). Empty name: none.
std::vector<uint32_t> FindProcessesByName(std::wstring_view exe_name);

// CPU times in 100 ns units (the Windows FILETIME unit).
struct SystemTimes {
  uint64_t idle = 0;
  uint64_t kernel = 0;  // includes idle, as GetSystemTimes reports it
  uint64_t user = 0;
};
struct ProcessTimes {
  uint64_t kernel = 0;
  uint64_t user = 0;
};

std::optional<SystemTimes> GetSystemTimes();
std::optional<ProcessTimes> GetProcessTimes(uint32_t pid);

// Milliseconds since boot on the monotonic clock (GetTickCount64).
uint64_t TickCount64();

}  // namespace platform::process
