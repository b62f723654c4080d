// Reads of the host's /proc, /sys and /etc go through one root prefix, so tests can point
// the machine facts at fixture trees. The prefix is empty (the real host) unless set.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::host {

// The path under the current prefix for an absolute host path such as "/proc/meminfo".
std::filesystem::path HostPath(std::string_view absolute);

// Whole small file (a /proc or /sys entry); nullopt when it cannot be read.
std::optional<std::string> ReadHostFile(std::string_view absolute, size_t max_bytes = 1 << 20);

// First line of a file, without the line break.
std::optional<std::string> ReadHostLine(std::string_view absolute);

// Tests: read from `root` instead of "/"; an empty path restores the real host. Returns the
// root it replaced (empty: the real host), for scoped forms that restore it.
std::filesystem::path SetHostRootForTesting(const std::filesystem::path& root);

}  // namespace platform::host
