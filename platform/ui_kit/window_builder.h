// Builds a window's controls from its layout XML.
#pragma once

#include <string>

namespace ui {

class Window;

class WindowBuilder {
 public:
  // Parses the layout into `window` (size, caption, fonts, control tree). Unknown elements,
  // unknown attributes and malformed values are errors: the layouts are our own.
  static bool Build(Window* window, const std::string& xml, std::string* error);
};

}  // namespace ui
