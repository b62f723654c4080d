// What the installer's dialogs share: the window caption and the program icon.
#pragma once

#include "platform/ui_kit/window.h"

namespace dialog_window {

// Creation parameters under `parent`: the caption is the configured product display name, or
// "墨帆玩舍" when there is none.
ui::CreateParams Params(ui::WindowHandle parent);
// Sets the window icon to the program's icon resource 101 (nothing when it is missing).
void SetProgramIcon(ui::Window& window);

}  // namespace dialog_window
