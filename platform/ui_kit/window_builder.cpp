/*
 * Turns a layout XML text into a window's size, caption, fonts and control tree. Build parses the
 * text with pugixml and checks the attributes of the top Window element through
 * ReadWindowAttribute. It reads each Font child through ReadFont and hands the single other
 * element to BuildControlTree, which walks it depth-first and creates each node with
 * MakeConfiguredControl. Every step writes a message into the caller's error string and returns
 * false or null at the first fault, so no later step runs. The finished tree is placed under a
 * vertical layout that becomes the window's root.
 */
#include "platform/ui_kit/window_builder.h"

#include <pugixml.hpp>

#include <charconv>
#include <algorithm>
#include <cstring>

#include "platform/text/text.h"
#include "platform/ui_kit/color.h"
#include "platform/ui_kit/kit_internal.h"
#include "platform/ui_kit/window.h"

namespace ui {
namespace {

// Accepts exactly two decimal integers split at the first comma, such as "800,600". from_chars
// must consume each whole piece, so "800 ,600", "800," and "1,2,3" all fail. `a` may already be
// written when `b` fails.
bool ParsePair(std::string_view text, int* a, int* b) {
  size_t comma = text.find(',');
  if (comma == std::string_view::npos) return false;
  auto one = [](std::string_view s, int* out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() && p == s.data() + s.size();
  };
  return one(text.substr(0, comma), a) && one(text.substr(comma + 1), b);
}

// Element names match case-sensitively. Any other name yields null, and the caller reports it as
// an unknown element; that includes a Font nested inside a control.
std::unique_ptr<Control> MakeControl(std::string_view tag) {
  if (tag == "VerticalLayout") return std::make_unique<VerticalLayout>();
  if (tag == "HorizontalLayout") return std::make_unique<HorizontalLayout>();
  if (tag == "Label") return std::make_unique<Label>();
  if (tag == "Button") return std::make_unique<Button>();
  if (tag == "Option") return std::make_unique<Option>();
  if (tag == "Edit") return std::make_unique<Edit>();
  if (tag == "Progress") return std::make_unique<Progress>();
  return nullptr;
}

// Labels an element for error messages, e.g. <Button name="ok">. An element without a name
// attribute shows name="".
std::string Where(const pugi::xml_node& node) { return "<" + std::string(node.name()) + " name=\"" + node.attribute("name").value() + "\">"; }

}  // namespace

bool WindowBuilder::Build(Window* window, const std::string& xml, std::string* error) {
  pugi::xml_document doc;
  // The buffer is read as UTF-8 whatever the XML declaration says, and description() supplies
  // pugixml's reason for a parse failure.
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    *error = std::string("layout is not valid XML: ") + parsed.description();
    return false;
  }
  // Only the first top-level Window element is used; doc.child returns an empty node when there is
  // none.
  pugi::xml_node top = doc.child("Window");
  if (!top) {
    *error = "layout has no <Window> element";
    return false;
  }
  // Attributes are checked in document order, and the first bad or unknown one ends the build.
  for (pugi::xml_attribute a : top.attributes()) {
    if (!ReadWindowAttribute(window, a, error)) return false;
  }
  // Only the size attribute sets the width, and it refuses values below one, so this catches a
  // Window element that gave no size.
  if (window->width_ <= 0) {
    *error = "Window has no size";
    return false;
  }

  std::unique_ptr<Control> content;
  // Text and comment nodes are skipped. Font elements may come before or after the control, but a
  // second non-Font element is an error.
  for (pugi::xml_node child : top.children()) {
    if (child.type() != pugi::node_element) continue;
    if (std::string_view(child.name()) == "Font") {
      if (!ReadFont(window, child, error)) return false;
      continue;
    }
    if (content) {
      *error = "Window holds more than one root control";
      return false;
    }
    if (!BuildControlTree(window, child, &content, error)) return false;
  }
  if (!content) {
    *error = "Window holds no control";
    return false;
  }
  // The XML's root control, already attached to the window with no parent, is placed under a fresh
  // vertical layout, so the window's top is a layout even when the XML root is a single Label.
  auto root = std::make_unique<VerticalLayout>();
  root->Attach(window, nullptr);
  root->Add(std::move(content));
  window->root_ = std::move(root);
  return true;
}

// Checks one attribute of the Window element and applies it. Any name outside the branches below
// is an error.
bool WindowBuilder::ReadWindowAttribute(Window* window, const pugi::xml_attribute& a, std::string* error) {
  std::string_view n = a.name(), v = a.value();
  int x, y;
  Edges e;
  if (n == "size") {
    // "800,600" gives an 800 by 600 window, while "0,600" or "800x600" is refused.
    if (!ParsePair(v, &x, &y) || x <= 0 || y <= 0) {
      *error = "bad Window size";
      return false;
    }
    window->width_ = x;
    window->height_ = y;
  } else if (n == "caption") {
    if (!ParseEdges(v, &e)) {
      *error = "bad Window caption";
      return false;
    }
    // A right/bottom of 0 means "to the window's edge": resolved against the size on use.
    window->caption_ = Rect{e.left, e.top, e.right, e.bottom};
  } else if (n == "maxinfo" || n == "mininfo" || n == "roundcorner") {
    if (!ParsePair(v, &x, &y) || x < 0 || y < 0) {
      *error = "bad Window " + std::string(n);
      return false;
    }
    // "6,8" gives a corner radius of 6, because the smaller of the two values is kept.
    if (n == "roundcorner") window->corner_radius_ = std::min(x, y);
  } else if (n == "bktrans" || n == "showshadow") {
    if (v != "true" && v != "false") {
      *error = "bad Window " + std::string(n);
      return false;
    }
  } else if (n == "shadowsize") {
    // atoi reads a leading integer and gives 0 for text without one, so only a value that starts
    // with a negative number is refused here.
    if (std::atoi(a.value()) < 0) {
      *error = "bad Window shadowsize";
      return false;
    }
  } else if (n == "shadowcolor") {
    if (!ParseColor(v)) {
      *error = "bad Window shadowcolor";
      return false;
    }
  } else {
    *error = "unknown Window attribute " + std::string(n);
    return false;
  }
  return true;
}

// Stores one font style under its id in the window's native font table, and a later Font with the
// same id replaces it. The default is the first font read, unless a later one says default="true".
// For example, ids 0, 1 with default="true", then 2, leave 1 as the default.
bool WindowBuilder::ReadFont(Window* window, const pugi::xml_node& node, std::string* error) {
  internal::FontStyle font;
  int id = -1;
  bool is_default = false;
  for (pugi::xml_attribute a : node.attributes()) {
    std::string_view n = a.name(), v = a.value();
    // bold and default count as set only for the exact text "true"; any other value turns them
    // off.
    if (n == "id") id = a.as_int(-1);
    else if (n == "size") font.size = a.as_int(0);
    else if (n == "bold") font.bold = v == "true";
    else if (n == "default") is_default = v == "true";
    else if (n == "name") continue;  // every name maps to the kit's one font
    else {
      *error = "unknown Font attribute " + std::string(n);
      return false;
    }
  }
  if (id < 0 || font.size <= 0) {
    *error = "Font needs an id and a size";
    return false;
  }
  // The window must already own its native part, because it is dereferenced without a check.
  Window::Native& native = *window->native_;
  native.fonts[id] = font;
  if (is_default || native.default_font < 0) native.default_font = id;
  return true;
}

// Uses an explicit stack instead of recursion, so deep layouts do not grow the call stack. Each
// frame pairs an element with the container that will own its control, and the top element, with
// no container, goes into `content`.
bool WindowBuilder::BuildControlTree(Window* window, const pugi::xml_node& top, std::unique_ptr<Control>* content,
                                     std::string* error) {
  // Depth-first build.
  struct Frame {
    pugi::xml_node node;
    Container* parent;
  };
  std::vector<Frame> stack{{top, nullptr}};
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    // A failure returns at once. The tree built so far stays owned by `content` and is freed with
    // it in Build.
    std::unique_ptr<Control> control = MakeConfiguredControl(window, f.node, error);
    if (!control) return false;
    // The raw pointer is kept because the unique_ptr is moved away next. Only ownership moves, so
    // the control stays where it is.
    Control* raw = control.get();
    if (f.parent) {
      f.parent->Add(std::move(control));
    } else {
      // The top control has no container yet, so it is attached to the window directly.
      raw->Attach(window, nullptr);
      *content = std::move(control);
    }
    // A control that is not a Container gets null here, and having child elements is then an
    // error.
    auto* container = dynamic_cast<Container*>(raw);
    std::vector<pugi::xml_node> kids;
    for (pugi::xml_node k : f.node.children())
      if (k.type() == pugi::node_element) kids.push_back(k);
    if (!container && !kids.empty()) {
      *error = Where(f.node) + " cannot hold controls";
      return false;
    }
    // Children are pushed in reverse so they pop in document order. For children A and B, B goes
    // in first and A pops first; A's children are pushed above B, so A's whole subtree is built
    // before B.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(Frame{*it, container});
  }
  return true;
}

std::unique_ptr<Control> WindowBuilder::MakeConfiguredControl(Window* window, const pugi::xml_node& node,
                                                              std::string* error) {
  // An unknown tag fails before any of its attributes is read.
  std::unique_ptr<Control> control = MakeControl(node.name());
  if (!control) {
    *error = "unknown element <" + std::string(node.name()) + ">";
    return nullptr;
  }
  bool resource_text = false;
  for (pugi::xml_attribute a : node.attributes()) {
    std::string_view n = a.name();
    // resourcetext is handled here and never reaches SetAttribute. Any value other than "true"
    // leaves it off.
    if (n == "resourcetext") {
      resource_text = std::string_view(a.value()) == "true";
      continue;
    }
    if (!control->SetAttribute(n, a.value())) {
      *error = "bad attribute " + std::string(n) + "=\"" + a.value() + "\" on " + Where(node);
      return nullptr;
    }
  }
  // Runs after all attributes, so the lookup uses the control's name and the text set from the
  // XML, and the returned text replaces it.
  if (resource_text) control->SetText(window->QueryControlText(control->name(), control->GetText()));
  return control;
}

}  // namespace ui
