// Driving a window of another process from a test or a benchmark: clicks, control states,
// screenshots. The window's process answers only when it was started with
// PLAYNOOK_UI_AUTOMATION=1 (read once), and only to senders it would take posts from.
//
// Commands (one line, UTF-8; NAME is a control name):
//   click NAME      "1" when the click was made (see Window::Click), else "0"
//   text NAME       the control's text
//   value NAME      a progress bar's value
//   visible NAME    "1" when the control is shown (with all its parents), else "0"
//   enabled NAME    "1" or "0"
//   selected NAME   an option box's state, "1" or "0"
//   color NAME      the text colour as 8 hexadecimal digits (AARRGGBB)
//   size            the client size, "W H"
//   paints          how often the window was painted
//   post_to_paint P the post-to-paint percentile P (0 to 1) in milliseconds, -1 before any
//   shot PATH       saves a screenshot to PATH (a native path); "1" or "0"
// An unknown command or a missing control answers "?".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/ui_kit/window.h"

namespace ui {

// Sends `command` to `window` (any process) and returns the answer; nullopt when the window
// does not exist, refuses, or does not answer within a few seconds.
std::optional<std::string> Automate(WindowHandle window, std::string_view command);

namespace internal {
// The receiving side, on the UI thread: runs one command against a window of this process.
std::string RunAutomationCommand(Window& window, std::string_view command);
bool AutomationEnabled();
}  // namespace internal

}  // namespace ui
