/*
 * Reads memory facts from capped host files and parses them line by line: meminfo keys become byte
 * counts, the online memory blocks are counted against a hex block size, and a process's maps
 * lines are summed by permissions and inode. Malformed numbers become nullopt or a skipped line
 * rather than a failure, so a partial file still gives a partial answer.
 */
#include "platform/facts/memory.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string>

#include "platform/facts/host_text.h"
#include "platform/host/host_files.h"

namespace platform::facts {
namespace {

constexpr size_t kMeminfoBound = 64 * 1024;      // about 1.5 KiB on today's kernels
constexpr size_t kMapsBound = size_t{64} << 20;  // a process with a few hundred thousand mappings

using internal::IsBlank;
using internal::NextField;
using internal::TrimBlanks;

template <typename Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    std::string_view line = internal::FirstLine(text);
    // The min guards the last line, which has no break after it: for "a\nb" the first pass removes
    // 2 bytes and the second removes 1.
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    fn(line);
  }
}

std::optional<std::uint64_t> Number(std::string_view text, int base = 10) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be the number, so "12 kB" or "1f" in base 10 is rejected.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "   16384 kB" -> bytes: the leading number counts, as kilobytes (the one unit meminfo uses);
// nullopt when there is none or it is too large.
std::optional<std::uint64_t> MeminfoBytes(std::string_view value) {
  while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
  std::uint64_t kb = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), kb);
  // Unlike Number, trailing text such as " kB" is allowed; the limit rejects any count whose value
  // times 1024 would not fit in 64 bits. Example: 16384 kB gives 16777216 bytes.
  if (ec != std::errc() || end == value.data() || kb > (UINT64_MAX >> 10)) return std::nullopt;
  return kb << 10;
}

bool IsMemoryBlockName(const std::string& name) {
  return name.size() > 6 && name.starts_with("memory") &&
         std::all_of(name.begin() + 6, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

MemoryInfo ParseMeminfo(std::string_view meminfo) {
  MemoryInfo info;
  ForEachLine(meminfo, [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = line.substr(0, colon);
    std::optional<std::uint64_t>* field = key == "MemTotal"       ? &info.total_bytes
                                          : key == "MemAvailable" ? &info.available_bytes
                                                                  : nullptr;
    // The !*field test keeps the first good value; a malformed line leaves the field empty, so a
    // later line of the same key can still fill it.
    if (field && !*field) *field = MeminfoBytes(line.substr(colon + 1));
  });
  return info;
}

MemoryInfo ReadMemoryInfo() {
  auto text = internal::ReadWholeLines("/proc/meminfo", kMeminfoBound);
  return text ? ParseMeminfo(*text) : MemoryInfo();
}

std::optional<std::uint64_t> OnlineMemoryBlockBytes() {
  auto size_line = internal::ReadFirstLine("/sys/devices/system/memory/block_size_bytes");
  if (!size_line) return std::nullopt;
  auto block_bytes = Number(TrimBlanks(*size_line), 16);
  // A zero block size is refused because the overflow check below divides by it.
  if (!block_bytes || *block_bytes == 0) return std::nullopt;
  std::error_code ec;
  std::uint64_t blocks = 0;
  for (auto it = std::filesystem::directory_iterator(host::HostPath("/sys/devices/system/memory"), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!IsMemoryBlockName(name)) continue;
    auto state = internal::ReadFirstLine("/sys/devices/system/memory/" + name + "/state");
    if (!state || TrimBlanks(*state) == "online") ++blocks;
  }
  // No online block counts as unknown rather than zero bytes; the division guard refuses a product
  // past 64 bits.
  if (blocks == 0 || blocks > UINT64_MAX / *block_bytes) return std::nullopt;
  return blocks * *block_bytes;
}

std::uint64_t ParsePrivateMemoryBytes(std::string_view maps) {
  std::uint64_t total = 0;
  ForEachLine(maps, [&](std::string_view line) {
    // start-end perms offset dev inode [path]
    const std::string_view range = NextField(line);
    const std::string_view perms = NextField(line);
    NextField(line);  // offset
    NextField(line);  // device
    const auto inode = Number(NextField(line));
    const size_t dash = range.find('-');
    // A line whose inode field is not a number, whose perms are shorter than four characters or
    // whose range has no dash leaves the total unchanged.
    if (!inode || perms.size() < 4 || dash == std::string_view::npos) return;
    const auto start = Number(range.substr(0, dash), 16);
    const auto end = Number(range.substr(dash + 1), 16);
    if (!start || !end || *end < *start) return;
    const bool is_private = perms[3] == 'p';
    const bool writable = perms[1] == 'w';
    // Example: "7f00-7f10 rw-p 0 00:00 0" is private, anonymous and accessible, adding 0x10 = 16
    // bytes; a "---p" anonymous mapping adds nothing, nor does an "r--p" file mapping, which is
    // not writable.
    const bool accessible = perms[0] == 'r' || perms[1] == 'w' || perms[2] == 'x';
    const bool anonymous = *inode == 0;
    if (is_private && ((anonymous && accessible) || (!anonymous && writable))) total += *end - *start;
  });
  return total;
}

std::optional<std::uint64_t> ProcessPrivateMemoryBytes(std::uint32_t pid) {
  auto maps = internal::ReadWholeLines("/proc/" + std::to_string(pid) + "/maps", kMapsBound);
  if (!maps) return std::nullopt;
  return ParsePrivateMemoryBytes(*maps);
}

}  // namespace platform::facts
