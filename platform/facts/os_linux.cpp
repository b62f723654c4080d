/*
 * Reads kernel and distribution facts through the bounded host text helpers and parses them: the
 * release's leading dotted numbers, and the KEY=value lines of os-release.
 */
#include "platform/facts/os.h"

#include <algorithm>
#include <charconv>

#include "platform/facts/host_text.h"

namespace platform::facts {
namespace {

constexpr size_t kOsReleaseBound = 64 * 1024;  // a few hundred bytes in practice

}  // namespace

std::optional<std::string> KernelRelease() { return internal::ReadFirstLine("/proc/sys/kernel/osrelease"); }

std::optional<KernelVersion> ParseKernelVersion(std::string_view release) {
  unsigned long parts[3] = {0, 0, 0};
  const char* p = release.data();
  const char* end = p + release.size();
  // Each pass reads one number and needs a dot to go on: "5.15-rc1" stops after 15 with patch 0,
  // "6" alone fails since a minor is required, and "6." fails too.
  for (int i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(p, end, parts[i]);
    if (ec != std::errc()) {
      if (i < 2) return std::nullopt;
      parts[i] = 0;
      break;
    }
    p = next;
    if (p == end || *p != '.') {
      if (i == 0) return std::nullopt;
      break;
    }
    ++p;
  }
  return KernelVersion{parts[0], parts[1], parts[2]};
}

std::optional<std::string> ParseOsReleaseValue(std::string_view os_release, std::string_view key) {
  while (!os_release.empty()) {
    std::string_view line = internal::FirstLine(os_release);
    os_release.remove_prefix(std::min(os_release.size(), line.size() + 1));
    // The key must be followed directly by '=', so "PRETTY_NAME" never matches a "PRETTY_NAME_X="
    // line; the first matching line wins.
    if (!line.starts_with(key) || line.size() == key.size() || line[key.size()] != '=') continue;
    std::string_view v = line.substr(key.size() + 1);
    // Quotes are removed only when both ends carry the same one; anything inside is kept as
    // written.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return std::nullopt;
}

std::optional<std::string> OsPrettyName() {
  auto text = internal::ReadWholeLines("/etc/os-release", kOsReleaseBound);
  if (!text) return std::nullopt;
  return ParseOsReleaseValue(*text, "PRETTY_NAME");
}

}  // namespace platform::facts
