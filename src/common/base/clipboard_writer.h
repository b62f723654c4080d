// Writing text to the clipboard.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace base::clipboard {

class ClipboardException : public std::exception {
 public:
  ClipboardException(std::string message, uint32_t error) : message_(std::move(message)), error_(error) {}
  const char* what() const noexcept override { return message_.c_str(); }
  uint32_t error() const { return error_; }

 private:
  std::string message_;
  uint32_t error_;
};

// Puts `text` (bytes in the ANSI code page, up to the first NUL) on the clipboard. Throws
// ClipboardException "OpenClipboard fail" when the clipboard cannot be opened and
// "SetClipboardData fail" when the text is refused.
void SetText(std::string_view text);

}  // namespace base::clipboard
