// Memory: what the kernel manages and has available (/proc/meminfo), what the hardware provides
// (the online memory blocks of /sys/devices/system/memory) and a process's private memory
// (/proc/<pid>/maps). All read under the host root.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::facts {

struct MemoryInfo {
  std::optional<std::uint64_t> total_bytes;      // MemTotal
  std::optional<std::uint64_t> available_bytes;  // MemAvailable
};

// Empty fields when the file cannot be read or lacks the line.
MemoryInfo ReadMemoryInfo();
// meminfo text: "Key:   <n> kB" lines. The first well-formed line of a key counts; a line whose
// number is missing, malformed or too large for bytes is passed over.
MemoryInfo ParseMeminfo(std::string_view meminfo);

// Bytes of the memory blocks the kernel has online (a block whose state cannot be read counts);
// nullopt when the block size or the blocks cannot be read.
std::optional<std::uint64_t> OnlineMemoryBlockBytes();

// Bytes of the private memory of process `pid` (as Windows counts its private bytes: private
// anonymous mappings that can be accessed, and private file mappings that are writable);
// nullopt when its memory map cannot be read.
std::optional<std::uint64_t> ProcessPrivateMemoryBytes(std::uint32_t pid);
// The same from maps text; lines that are not a mapping are passed over.
std::uint64_t ParsePrivateMemoryBytes(std::string_view maps);

}  // namespace platform::facts
