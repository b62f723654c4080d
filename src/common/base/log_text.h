// Text from outside the process (a peer's message, a backend's answer) in a log line:
//
//   APP_LOG("status: {}", base::LogText(state.status));
//
// keeps the line one line and bounded. Line breaks and tabs read \n, \r and \t; other control
// bytes and bytes that are not UTF-8 read \xNN; Unicode controls that break or reorder a line
// (C1, line and paragraph separators, bidirectional overrides) read \u{NNNN}. A backslash is
// written as it is. Past `max` bytes of the escaped form the text is cut (never inside a
// character) and the line says how many bytes of the text were left out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace base {

inline constexpr std::size_t kLogTextMax = 1024;
// A backend's answer, logged whole for diagnosis when it is not what was asked for.
inline constexpr std::size_t kLogAnswerMax = 8 * 1024;

// Holds a view: use it only inside the log call's own expression.
struct LogText {
  LogText(std::string_view t, std::size_t m = kLogTextMax) : text(t), max(m) {}
  std::string_view text;
  std::size_t max;
};

// The escaped form of `text`, at most `max` bytes before the note of what was cut.
std::string EscapeLogText(std::string_view text, std::size_t max = kLogTextMax);

}  // namespace base

template <>
struct fmt::formatter<base::LogText> : fmt::formatter<std::string_view> {
  auto format(const base::LogText& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(base::EscapeLogText(t.text, t.max), ctx);
  }
};
