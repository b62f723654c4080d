#include "platform/display/display.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <mutex>

namespace platform::display {
namespace {

// One connection for the process, opened on first use and kept: the facts are read from it
// on every call without a round trip.
Display* Connection() {
  static Display* display = [] {
    XInitThreads();
    return XOpenDisplay(nullptr);
  }();
  return display;
}

}  // namespace

std::optional<ScreenFacts> PrimaryScreen() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return std::nullopt;
  Display* d = Connection();
  if (!d) return std::nullopt;
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  int screen = DefaultScreen(d);
  ScreenFacts f;
  f.width_px = DisplayWidth(d, screen);
  f.height_px = DisplayHeight(d, screen);
  f.width_mm = DisplayWidthMM(d, screen);
  f.height_mm = DisplayHeightMM(d, screen);
  if (const char* dpi = XGetDefault(d, "Xft", "dpi")) {
    int v = std::atoi(dpi);
    if (v > 0) f.logical_dpi_x = v;
  }
  return f;
}

}  // namespace platform::display
