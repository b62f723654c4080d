// Windows of other processes on the same machine: found by class name, posted to, raised.
// Only the same user or root may post to a window (the receiver checks the peer).
#pragma once

#include <optional>
#include <string_view>

#include "platform/ui_kit/window.h"

namespace ui {

// A live window of that class in any process of this machine (this one included).
std::optional<WindowHandle> FindWindowByClass(std::string_view class_name);

// Shows the window normally and brings it to the front; any process.
bool ActivateWindow(WindowHandle window);

}  // namespace ui
