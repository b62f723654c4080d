#include "src/common/base/clipboard_writer.h"

#include "platform/clipboard/clipboard.h"
#include "platform/text/text.h"

namespace base::clipboard {

namespace {
constexpr uint32_t kErrorClipboardNotOpen = 1418;  // ERROR_CLIPBOARD_NOT_OPEN
constexpr uint32_t kErrorGenFailure = 31;
}  // namespace

// Cuts the text at its first NUL, reads the bytes as GBK, converts them through wide text to
// UTF-8, then turns each platform failure into a ClipboardException with its own error code.
void SetText(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  std::string utf8 = platform::text::WideToUtf8(platform::text::GbkToWide(text));
  switch (platform::clipboard::SetText(utf8)) {
    case platform::clipboard::Failure::kNone:
      return;
    case platform::clipboard::Failure::kNotOpen:
      throw ClipboardException("OpenClipboard fail", kErrorClipboardNotOpen);
    case platform::clipboard::Failure::kSetFailed:
      throw ClipboardException("SetClipboardData fail", kErrorGenFailure);
  }
}

}  // namespace base::clipboard
