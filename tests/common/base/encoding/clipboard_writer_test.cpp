/*
 * Checks the clipboard writer twice: with SDL video not started, SetText throws a copyable
 * ClipboardException carrying its message and a nonzero error code; with video started on the
 * offscreen driver, GBK bytes written come back as UTF-8.
 */
#include "src/common/base/clipboard_writer.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/clipboard/clipboard.h"

namespace base::clipboard {
namespace {

TEST(ClipboardTest, NeedsTheWindowKitAndCarriesAnsiText) {
  ASSERT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);
  try {
    SetText("x");
    FAIL() << "no exception";
  } catch (const ClipboardException& e) {
    EXPECT_STREQ(e.what(), "OpenClipboard fail");
    EXPECT_NE(e.error(), 0u);
    ClipboardException copy = e;
    EXPECT_STREQ(copy.what(), "OpenClipboard fail");
  }

  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  static constexpr char kGbk[] = "\xC4\xAB\xB7\xAB summary\0 after nul";  // GBK text
  // The length keeps the embedded NUL, and the expected text shows that only the part before it
  // reaches the clipboard.
  SetText(std::string_view(kGbk, sizeof(kGbk) - 1));
  EXPECT_EQ(platform::clipboard::GetText(), "墨帆 summary");
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

}  // namespace
}  // namespace base::clipboard
