// Per-process CPU and memory use and the system summary written into the diagnosis log.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace base {

// CPU use of a process in percent of the whole machine, or -1. A process seen for the
// first time is sampled up to three times, 250 ms apart.
int32_t SampleProcessCpuUsage(uint32_t pid);
// Forgets the samples of every process not in `live` (nothing when `live` is empty).
void PruneProcessCpuUsage(const std::set<uint32_t>& live);
size_t CpuSampleCountForTesting();

// Private committed memory of a process in KiB: anonymous private mappings and writable
// private file mappings (the process's own data), from its memory map.
uint64_t GetProcessPrivateMemoryKb(uint32_t pid);

// The operating system's display name: distribution, bitness and kernel release.
std::wstring GetOsDisplayName();

// The first answer of a machine-facts query for one property; supported here:
// Win32_Processor/Name and Win32_BaseBoard/Product. nullopt when there is no answer.
std::optional<std::wstring> WmiQueryFirstText(const std::wstring& query, const std::wstring& property);

// The ordered (label, text) rows of the system summary.
std::vector<std::pair<std::wstring, std::wstring>> GetSystemSummary();

}  // namespace base

// The user's performance-mode setting as text ("高", "中", "低", "自定义"), or empty.
std::wstring GetPerformanceModeText();
