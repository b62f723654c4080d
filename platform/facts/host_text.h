// Bounded reads of the host's text files for the facts readers (not for callers outside this
// folder): what is read is cut to a bound before any parser sees it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::facts::internal {

// The whole lines of a host file ("/proc/meminfo") within its first `max_bytes`: a last line
// cut by the bound is dropped, so no parser sees half a line. nullopt when it cannot be read.
std::optional<std::string> ReadWholeLines(std::string_view absolute, size_t max_bytes);

// The first line of a short host file without its line break; nullopt when it cannot be read.
std::optional<std::string> ReadFirstLine(std::string_view absolute, size_t max_bytes = 4096);

// The text up to the first line break.
std::string_view FirstLine(std::string_view text);

// Space, tab and the line-break characters.
inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// `text` without the blanks at either end.
std::string_view TrimBlanks(std::string_view text);

// The next blank-separated field of `line`, removed from it with the blanks before it; empty
// when only blanks are left.
std::string_view NextField(std::string_view& line);

}  // namespace platform::facts::internal
