// Builds a window's controls from its layout XML.
#pragma once

#include <memory>
#include <string>

namespace pugi {
class xml_attribute;
class xml_node;
}  // namespace pugi

namespace ui {

class Control;
class Window;

class WindowBuilder {
 public:
  // Parses the layout into `window` (size, caption, fonts, control tree). Unknown elements,
  // unknown attributes and malformed values are errors: the layouts are our own.
  static bool Build(Window* window, const std::string& xml, std::string* error);

 private:
  // The steps of a build; each sets `error` and returns false (or none) on a fault.
  static bool ReadWindowAttribute(Window* window, const pugi::xml_attribute& attribute, std::string* error);
  static bool ReadFont(Window* window, const pugi::xml_node& node, std::string* error);
  // Builds the root control at `top` with its children into `content`.
  static bool BuildControlTree(Window* window, const pugi::xml_node& top, std::unique_ptr<Control>* content,
                               std::string* error);
  // One control with its attributes, not yet in the tree.
  static std::unique_ptr<Control> MakeConfiguredControl(Window* window, const pugi::xml_node& node,
                                                        std::string* error);
};

}  // namespace ui
