#include "platform/display/display.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/dynlib/dynamic_library.h"

namespace platform::display {
namespace {

// libX11 (with the X protocol libraries below it) is loaded when the facts are first asked
// for, not with the program: nothing at its start waits for it.
struct Xlib {
  decltype(&::XInitThreads) init_threads = nullptr;
  decltype(&::XOpenDisplay) open_display = nullptr;
  decltype(&::XGetDefault) get_default = nullptr;
};

// One connection for the process, opened on first use and kept: the facts are read from it
// on every call without a round trip. Null when libX11 or the display is missing.
struct Connection {
  const Xlib* x = nullptr;
  Display* display = nullptr;
};

const Connection& Open() {
  static const Connection connection = [] {
    Connection c;
    static const std::optional<Xlib> x = dynlib::DynamicLibrary::LoadFunctions<Xlib>(
        "libX11.so.6", {{&Xlib::init_threads, "XInitThreads"},
                        {&Xlib::open_display, "XOpenDisplay"},
                        {&Xlib::get_default, "XGetDefault"}});
    if (!x) return c;
    x->init_threads();
    c.x = &*x;
    c.display = x->open_display(nullptr);
    return c;
  }();
  return connection;
}

}  // namespace

std::optional<ScreenFacts> PrimaryScreen() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return std::nullopt;
  const Connection& c = Open();
  Display* d = c.display;
  if (!d) return std::nullopt;
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  int screen = DefaultScreen(d);
  ScreenFacts f;
  f.width_px = DisplayWidth(d, screen);
  f.height_px = DisplayHeight(d, screen);
  f.width_mm = DisplayWidthMM(d, screen);
  f.height_mm = DisplayHeightMM(d, screen);
  if (const char* dpi = c.x->get_default(d, "Xft", "dpi")) {
    int v = std::atoi(dpi);
    if (v > 0) f.logical_dpi_x = v;
  }
  return f;
}

}  // namespace platform::display
