// Facts of the primary screen (the screen device context and system metrics), from the X
// display when one is reachable.
#pragma once

#include <optional>

namespace platform::display {

struct ScreenFacts {
  int width_px = 0;
  int height_px = 0;
  int width_mm = 0;
  int height_mm = 0;
  int logical_dpi_x = 96;  // Xft.dpi when the desktop sets it
};

// nullopt when no display is reachable (no device context).
std::optional<ScreenFacts> PrimaryScreen();

}  // namespace platform::display
