/*
 * Formats printf-style diagnostic text into a growing buffer and hands it to the options' verbose
 * callback, in one variant that lets a callback exception through and one that drops it.
 */
#include "src/common/ranger/options.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace ranger {

namespace {

// The formatted text, or false when it cannot be formatted.
bool FormatText(const char* format, va_list args, std::string* text) {
  // The buffer starts at 1024 bytes, and vsnprintf returns the full length it needed. A
  // 3000-character text therefore takes a second pass with a 3001-byte buffer, the extra byte
  // holding the terminator.
  std::vector<char> buffer(1024);
  for (;;) {
    va_list copy;
    // Each pass needs its own copy of the argument list, because vsnprintf consumes the list it is
    // given.
    va_copy(copy, args);
    int n = std::vsnprintf(buffer.data(), buffer.size(), format, copy);
    va_end(copy);
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buffer.size()) {
      text->assign(buffer.data(), static_cast<size_t>(n));
      return true;
    }
    buffer.resize(static_cast<size_t>(n) + 1);
  }
}

}  // namespace

void OutputVerbose(const Options* options, const char* format, ...) {
  if (options == nullptr || !options->verbose_functor) return;
  std::string text;
  va_list args;
  va_start(args, format);
  bool formatted = false;
  try {
    formatted = FormatText(format, args, &text);
  } catch (...) {
    // va_end must run before the exception leaves, since va_start was called.
    va_end(args);
    throw;
  }
  va_end(args);
  if (formatted) options->verbose_functor(text);
}

void OutputVerboseNoThrow(const Options* options, const char* format, ...) noexcept {
  if (options == nullptr || !options->verbose_functor) return;
  va_list args;
  va_start(args, format);
  try {
    std::string text;
    if (FormatText(format, args, &text)) options->verbose_functor(text);
  } catch (...) {
  }
  va_end(args);
}

}  // namespace ranger
