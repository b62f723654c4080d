// The window kit's process-wide parts: start-up, the UI thread's message loop, posting.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/ui_kit/payload.h"
#include "platform/ui_kit/window.h"

namespace ui {

struct KitOptions {
  // The font that stands in for every font name of the layouts (face 0 of the file).
  std::filesystem::path font_file = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
  // Refuse to start when SDL finds no display and falls back to a driver that shows nothing
  // (offscreen, dummy) without SDL_VIDEODRIVER asking for it.
  bool require_display = false;
};

// Loads the kit's libraries (SDL2, SDL2_ttf, SDL2_image), which no program links: any thread, at
// most once per process (a second caller waits for the first). Initialize loads them when nobody
// did; a program may load them beside its other start-up work. False when one is missing
// (Initialize then fails, saying which).
bool LoadLibraries();

// Starts the video system on the calling thread, which becomes the UI thread. With
// SDL_VIDEODRIVER=offscreen the kit runs without a display. False when no video driver or
// font can be opened (the reason is in InitializeError()).
bool Initialize(const KitOptions& options = {});
const std::string& InitializeError();
// The video driver in use ("x11", "wayland", "offscreen", ...); empty before Initialize.
std::string VideoDriver();
bool IsInitialized();
bool IsUiThread();
// Closes every window and stops the video system.
void Shutdown();

// Posts a message to a window; any thread. The payload belongs to the message: it is freed
// after the window handled it, when the post fails, or when the window dies first.
// A handle of another process's window takes messages without payload only (its owner must
// be the same user or root). False when the window does not exist or is closed; LastError()
// then tells why (an errno value: ESRCH no such window, EACCES refused, EINVAL payload to
// another process).
bool PostMessage(WindowHandle window, unsigned msg, Payload payload = {});
int LastError();

// Posted (from this or another process), asks the window to close as the desktop's close
// button does: the close hook runs with kCloseCodeSystem.
inline constexpr unsigned kWmClose = 0x0010;

// The window of this process with that handle, or nullptr (closed, or another process's).
Window* WindowFromHandle(WindowHandle handle);

// Decodes an image (a skin member or an absolute path) into the kit's cache, so that its first
// paint finds it ready; any thread. False when it cannot be found or decoded.
bool PreloadImage(std::wstring_view image);

// Runs `task` on the UI thread from the message loop; any thread.
void PostTask(std::function<void()> task);

// UI thread: handles everything that is due now (posted messages, tasks, timers, input,
// painting) without waiting, and returns.
void RunUntilIdle();

// UI thread: runs the loop until `done` returns true (checked after each round).
void RunLoopUntil(const std::function<bool()>& done);

// The kit's clock (milliseconds, steady). Tests switch to a fake clock that only moves with
// AdvanceClock; timers then fire exactly once per period passed.
std::int64_t NowMs();
void UseFakeClock(bool fake);
// Fake clock only: moves time forward; on the UI thread due timers fire before it returns,
// from another thread the loop is woken to fire them.
void AdvanceClock(std::chrono::milliseconds delta);

}  // namespace ui
