/*
 * Parses layout attribute text into control state, and paints and arranges controls. Setters store
 * the new value and then either mark the window's layout dirty, for anything that changes sizes,
 * or invalidate it for painting; before Attach there is no window and nothing is signalled.
 * Subclasses handle their own attributes and pass the rest to their base, and they override
 * PaintStatusImage for state images. Containers own their children, paint them clipped to their
 * own rect, and share out their main axis in Arrange, recursing into nested containers.
 */
#include "platform/ui_kit/control.h"

#include <charconv>

#include "platform/text/text.h"
#include "platform/ui_kit/color.h"
#include "platform/ui_kit/kit_internal.h"
#include "platform/ui_kit/window.h"

namespace ui {
namespace {

// Only spaces are trimmed. The rest must be a whole decimal int, so "12px", tabs or an
// out-of-range number fail.
bool ParseInt(std::string_view text, int* out) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

bool ParseBool(std::string_view text, bool* out) {
  // Only the exact lowercase words are accepted.
  if (text == "true") *out = true;
  else if (text == "false") *out = false;
  else return false;
  return true;
}

std::wstring Wide(std::string_view utf8) { return platform::text::Utf8ToWide(utf8); }

bool ParseAlign(std::string_view text, unsigned* out) {
  unsigned align = 0;
  size_t start = 0;
  // The <= lets the last word after the final separator be read; start then passes the end and the
  // loop stops. Commas and spaces both separate words, and empty words between doubled separators
  // are skipped. Bits 0-1 hold the horizontal choice and bits 2-3 the vertical one, and a later
  // word in the same group replaces an earlier one, so "left,right" gives right.
  while (start <= text.size()) {
    size_t end = text.find_first_of(", ", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(start, end - start);
    if (word == "left") align = (align & ~3u) | kAlignLeft;
    else if (word == "center") align = (align & ~3u) | kAlignCenter;
    else if (word == "right") align = (align & ~3u) | kAlignRight;
    else if (word == "top") align = (align & ~12u) | kAlignTop;
    else if (word == "bottom") align = (align & ~12u) | kAlignBottom;
    else if (word == "vcenter") align = (align & ~12u) | kAlignVCenter;
    else if (!word.empty()) return false;
    start = end + 1;
  }
  *out = align;
  return true;
}

}  // namespace

bool ParseEdges(std::string_view text, Edges* out) {
  int v[4];
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    size_t end = text.find(',', start);
    // Exactly four comma-separated ints are required: each of the first three must be followed by
    // a comma, and the fourth must have none. So "1,2,3" and "1,2,3,4,5" both fail.
    if ((i < 3) == (end == std::string_view::npos)) return false;
    if (!ParseInt(text.substr(start, end == std::string_view::npos ? end : end - start), &v[i])) return false;
    start = end + 1;
  }
  *out = Edges{v[0], v[1], v[2], v[3]};
  return true;
}

Control::Control(ControlKind kind) : kind_(kind) {}
Control::~Control() = default;

void Control::Attach(Window* window, Container* parent) {
  window_ = window;
  parent_ = parent;
}

const Rect& Control::rect() const {
  // Reading the rect first lets the window bring its layout up to date, so callers see current
  // geometry.
  if (window_) window_->UpdateLayout();
  return rect_;
}

void Control::SetPadding(const Edges& padding) {
  // An unchanged value skips the relayout. The other size setters below relayout unconditionally.
  if (padding_ == padding) return;
  padding_ = padding;
  NeedLayout();
}

void Control::SetFixedWidth(int width) {
  // A negative width is clamped to 0. Arrange treats 0 as "no fixed size", so the control
  // stretches.
  if (width < 0) width = 0;
  if (fixed_width_ == width) return;
  fixed_width_ = width;
  NeedLayout();
}

void Control::SetFixedHeight(int height) {
  if (height < 0) height = 0;
  if (fixed_height_ == height) return;
  fixed_height_ = height;
  NeedLayout();
}

void Control::SetAutoCalcWidth(bool on) {
  auto_calc_width_ = on;
  NeedLayout();
}

void Control::SetFloat(bool on) {
  float_ = on;
  NeedLayout();
}

void Control::SetFloatPos(const Rect& pos) {
  float_pos_ = pos;
  NeedLayout();
}

void Control::SetVisible(bool visible) {
  if (visible_ == visible) return;
  visible_ = visible;
  NeedLayout();
}

bool Control::IsEffectivelyVisible() const {
  // Walks up the parent chain, so a hidden ancestor hides the control.
  for (const Control* c = this; c; c = c->parent_)
    if (!c->visible_) return false;
  return true;
}

void Control::SetEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  Invalidate();
}

void Control::SetBkColor(std::uint32_t argb) {
  bk_color_ = argb;
  Invalidate();
}

void Control::SetBkImage(std::wstring_view image) {
  bk_image_ = image;
  Invalidate();
}

void Control::SetText(std::wstring_view text) {
  if (text_ == text) return;
  text_ = text;
  // Text changes layout only when the width follows the text; otherwise a repaint is enough.
  if (auto_calc_width_) NeedLayout();
  else Invalidate();
}

void Control::SetTextColor(std::uint32_t argb) {
  text_color_ = argb;
  Invalidate();
}

void Control::SetDisabledTextColor(std::uint32_t argb) {
  disabled_text_color_ = argb;
  Invalidate();
}

void Control::SetFont(int id) {
  font_ = id;
  if (auto_calc_width_) NeedLayout();
  else Invalidate();
}

void Control::SetTextPadding(const Edges& padding) {
  text_padding_ = padding;
  if (auto_calc_width_) NeedLayout();
  else Invalidate();
}

void Control::SetTextAlign(unsigned align) {
  text_align_ = align;
  Invalidate();
}

void Control::SetWordBreak(bool on) {
  word_break_ = on;
  Invalidate();
}

void Control::Invalidate() {
  if (window_) KitAccess::Invalidate(window_);
}

void Control::NeedLayout() {
  // This only sets the window's flag and leaves the actual layout for later.
  if (window_) window_->layout_dirty_ = true;
}

// Values go through the public setters, so an attribute has the same effects as the matching call.
// Unknown names and unparsable values return false and leave the control unchanged.
bool Control::SetAttribute(std::string_view name, std::string_view value) {
  int i;
  bool b;
  Edges e;
  if (name == "name") {
    name_ = value;
  } else if (name == "text") {
    SetText(Wide(value));
  } else if (name == "padding") {
    if (!ParseEdges(value, &e)) return false;
    SetPadding(e);
  } else if (name == "width") {
    if (!ParseInt(value, &i)) return false;
    SetFixedWidth(i);
  } else if (name == "height") {
    if (!ParseInt(value, &i)) return false;
    SetFixedHeight(i);
  } else if (name == "visible") {
    if (!ParseBool(value, &b)) return false;
    SetVisible(b);
  } else if (name == "enabled") {
    if (!ParseBool(value, &b)) return false;
    SetEnabled(b);
  } else if (name == "float") {
    if (!ParseBool(value, &b)) return false;
    SetFloat(b);
  } else if (name == "pos") {
    if (!ParseEdges(value, &e)) return false;
    // pos reuses the four-number syntax, read as left, top, right, bottom relative to the parent.
    SetFloatPos(Rect{e.left, e.top, e.right, e.bottom});
  } else if (name == "bkimage") {
    SetBkImage(Wide(value));
  } else if (name == "bkcolor") {
    auto c = ParseColor(value);
    if (!c) return false;
    SetBkColor(*c);
  } else if (name == "textcolor") {
    auto c = ParseColor(value);
    if (!c) return false;
    SetTextColor(*c);
  } else if (name == "disabledtextcolor") {
    auto c = ParseColor(value);
    if (!c) return false;
    SetDisabledTextColor(*c);
  } else if (name == "font") {
    if (!ParseInt(value, &i)) return false;
    SetFont(i);
  } else if (name == "align") {
    unsigned a;
    if (!ParseAlign(value, &a)) return false;
    SetTextAlign(a);
  } else if (name == "textpadding") {
    if (!ParseEdges(value, &e)) return false;
    SetTextPadding(e);
  } else if (name == "wordbreak") {
    if (!ParseBool(value, &b)) return false;
    SetWordBreak(b);
  } else if (name == "autocalcwidth") {
    if (!ParseBool(value, &b)) return false;
    SetAutoCalcWidth(b);
  } else {
    return false;
  }
  return true;
}

std::uint32_t Control::EffectiveTextColor() const {
  // A disabled control draws its text in the disabled colour.
  return enabled_ ? text_color_ : disabled_text_color_;
}

void Control::Paint(Painter& painter) {
  // Layers are painted in order: background colour, background image, state image, then text. A
  // fully transparent background colour is skipped.
  if (ColorAlpha(bk_color_) != 0) painter.FillRect(rect_, bk_color_);
  if (!bk_image_.empty()) painter.DrawImage(bk_image_, rect_);
  PaintStatusImage(painter);
  PaintText(painter);
}

void Control::PaintText(Painter& painter) {
  if (text_.empty()) return;
  // The text box is inset by the text padding, while the clip stays at the full control rect.
  Rect box{rect_.left + text_padding_.left, rect_.top + text_padding_.top, rect_.right - text_padding_.right,
           rect_.bottom - text_padding_.bottom};
  painter.PushClip(rect_);  // text never spills out of its control
  painter.DrawText(text_, font_, EffectiveTextColor(), box, text_align_, word_break_);
  painter.PopClip();
}

// ---- Button ----

Button::Button() : Button(ControlKind::kButton) {}

// Buttons centre their text both ways by default. An "align" attribute set later replaces this.
Button::Button(ControlKind kind) : Label(kind) { SetTextAlign(kAlignCenter | kAlignVCenter); }

void Button::SetNormalImage(std::wstring_view image) {
  normal_image_ = image;
  Invalidate();
}
void Button::SetHotImage(std::wstring_view image) {
  hot_image_ = image;
  Invalidate();
}
void Button::SetPushedImage(std::wstring_view image) {
  pushed_image_ = image;
  Invalidate();
}
void Button::SetDisabledImage(std::wstring_view image) {
  disabled_image_ = image;
  Invalidate();
}

bool Button::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "normalimage") SetNormalImage(Wide(value));
  else if (name == "hotimage") SetHotImage(Wide(value));
  else if (name == "pushedimage") SetPushedImage(Wide(value));
  else if (name == "disabledimage") SetDisabledImage(Wide(value));
  else return Label::SetAttribute(name, value);
  return true;
}

void Button::PaintStatusImage(Painter& painter) {
  // When disabled, the disabled image is used. When pushed while hot, the pushed image is used, or
  // the hot image if there is none. When only hot or only pushed, the hot image is used. Any empty
  // choice falls back to the normal image, and nothing is drawn if that is empty too.
  const std::wstring* image = &normal_image_;
  if (!IsEnabled()) {
    if (!disabled_image_.empty()) image = &disabled_image_;
  } else if (pushed_ && hot_) {
    if (!pushed_image_.empty()) image = &pushed_image_;
    else if (!hot_image_.empty()) image = &hot_image_;
  } else if (hot_ || pushed_) {
    if (!hot_image_.empty()) image = &hot_image_;
  }
  if (!image->empty()) painter.DrawImage(*image, rect());
}

// ---- Option ----

Option::Option() : Button(ControlKind::kOption) {}

void Option::Selected(bool selected, bool notify) {
  // An unchanged state returns early, so it sends no notification. A change notifies only when
  // asked to and when the option has a window.
  if (selected_ == selected) return;
  selected_ = selected;
  Invalidate();
  if (notify && window()) window()->SendNotify(this, kNotifySelectChanged);
}

void Option::SetSelectedImage(std::wstring_view image) {
  selected_image_ = image;
  Invalidate();
}

bool Option::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "selectedimage") {
    SetSelectedImage(Wide(value));
  } else if (name == "selected") {
    bool b;
    if (!ParseBool(value, &b)) return false;
    // A value from the layout is set without notifying, so loading a layout fires no
    // select-changed event.
    Selected(b, false);
  } else {
    return Button::SetAttribute(name, value);
  }
  return true;
}

void Option::PaintStatusImage(Painter& painter) {
  // A selected option with a selected image draws only that image, replacing all of the button's
  // state images.
  if (selected_ && !selected_image_.empty()) painter.DrawImage(selected_image_, rect());
  else Button::PaintStatusImage(painter);
}

// ---- Edit ----

Edit::Edit() : Label(ControlKind::kEdit) {}

void Edit::SetNativeBkColor(std::uint32_t argb) {
  native_bk_color_ = argb;
  Invalidate();
}

bool Edit::SetAttribute(std::string_view name, std::string_view value) {
  bool b;
  if (name == "readonly") {
    if (!ParseBool(value, &b)) return false;
    SetReadOnly(b);
  } else if (name == "nativebkcolor") {
    auto c = ParseColor(value);
    if (!c) return false;
    SetNativeBkColor(*c);
  } else if (name == "focusbordercolor") {
    // Focus is never drawn: the field takes no typing.
    if (!ParseColor(value)) return false;
  } else {
    return Label::SetAttribute(name, value);
  }
  return true;
}

void Edit::Paint(Painter& painter) {
  // The native background is painted beneath the Label's own background and text.
  if (ColorAlpha(native_bk_color_) != 0) painter.FillRect(rect(), native_bk_color_);
  Label::Paint(painter);
}

// ---- Progress ----

Progress::Progress() : Label(ControlKind::kProgress) {}

void Progress::SetMinValue(int value) {
  min_ = value;
  Invalidate();
}

void Progress::SetMaxValue(int value) {
  max_ = value;
  Invalidate();
}

void Progress::SetValue(int value) {
  // Values outside [min, max] are ignored, not clamped. Changing min or max later does not
  // re-check value_.
  if (value < min_ || value > max_ || value == value_) return;
  value_ = value;
  Invalidate();
}

void Progress::SetForeImage(std::wstring_view image) {
  fore_image_ = image;
  Invalidate();
}

bool Progress::SetAttribute(std::string_view name, std::string_view value) {
  int i;
  if (name == "min") {
    if (!ParseInt(value, &i)) return false;
    SetMinValue(i);
  } else if (name == "max") {
    if (!ParseInt(value, &i)) return false;
    SetMaxValue(i);
  } else if (name == "value") {
    if (!ParseInt(value, &i)) return false;
    SetValue(i);
  } else if (name == "foreimage") {
    SetForeImage(Wide(value));
  } else if (name == "borderround") {
    // The bar's images carry their own round ends.
    Edges e;
    // Accepts exactly "a,b" with two ints. It is checked and then discarded.
    size_t comma = value.find(',');
    if (comma == std::string_view::npos || !ParseInt(value.substr(0, comma), &e.left) ||
        !ParseInt(value.substr(comma + 1), &e.top))
      return false;
  } else {
    return Label::SetAttribute(name, value);
  }
  return true;
}

void Progress::PaintStatusImage(Painter& painter) {
  // Nothing is drawn for an empty or inverted range. The long long product cannot overflow. For
  // example, width 200, range 0-100 and value 25 give 200*25/100 = 50 px.
  if (fore_image_.empty() || max_ <= min_) return;
  const Rect& r = rect();
  long long span = max_ - min_;
  int width = static_cast<int>(static_cast<long long>(r.width()) * (value_ - min_) / span);
  if (width > 0) painter.DrawImage(fore_image_, r, width);
}

// ---- Container ----

Control* Container::Add(std::unique_ptr<Control> child) {
  // The child takes whatever window this container has when it is added.
  child->Attach(window(), this);
  children_.push_back(std::move(child));
  NeedLayout();
  return children_.back().get();
}

void Container::Paint(Painter& painter) {
  Control::Paint(painter);
  painter.PushClip(rect_);
  for (auto& child : children_) {
    // Hidden children, and those laid out to an empty rect, are skipped.
    if (!child->visible_ || child->rect_.empty()) continue;
    child->Paint(painter);
  }
  painter.PopClip();
}

void Container::Arrange() {
  // Every kind other than the vertical layout is arranged horizontally.
  const bool vertical = kind() == ControlKind::kVerticalLayout;
  const int avail = vertical ? rect_.height() : rect_.width();
  // Room taken by fixed sizes and margins; the rest is shared by the stretching children.
  int fixed_total = 0;
  int stretch_count = 0;
  // In a vertical layout the main size is the fixed height only. In a horizontal one it is the
  // fixed width, or else the measured text plus text padding when auto-calc width is on. A result
  // of 0 means the child stretches.
  auto main_size = [&](Control* c) -> int {
    if (vertical) return c->fixed_height_;
    if (c->fixed_width_ > 0) return c->fixed_width_;
    if (c->auto_calc_width_ && window())
      return window()->MeasureText(c->font_, c->text_) + c->text_padding_.left + c->text_padding_.right;
    return 0;
  };
  for (auto& child : children_) {
    Control* c = child.get();
    // Hidden and floating children take no room on the main axis.
    if (!c->visible_ || c->float_) continue;
    int size = main_size(c);
    // Padding counts as taken room even for stretching children.
    fixed_total += vertical ? c->padding_.top + c->padding_.bottom : c->padding_.left + c->padding_.right;
    if (size > 0) fixed_total += size;
    else ++stretch_count;
  }
  int room = avail - fixed_total;
  // When fixed sizes exceed the space available, room is clamped to 0 and stretching children get
  // no size.
  if (room < 0) room = 0;
  int share = stretch_count ? room / stretch_count : 0;
  // With 3 stretchers and 62 px of room, share is 20 and remainder is 2. The counter below gives
  // the remainder to the last stretcher, making it 22 px.
  int remainder = stretch_count ? room - share * stretch_count : 0;

  int cursor = vertical ? rect_.top : rect_.left;
  for (auto& child : children_) {
    Control* c = child.get();
    if (!c->visible_) {
      // Hidden children get an empty rect, so Paint skips them.
      c->rect_ = Rect{};
      continue;
    }
    if (c->float_) {
      const Rect& p = c->float_pos_;
      // A floating child is placed relative to the container's top-left corner. Fixed sizes
      // override the width and height given by pos.
      int w = c->fixed_width_ > 0 ? c->fixed_width_ : p.right - p.left;
      int h = c->fixed_height_ > 0 ? c->fixed_height_ : p.bottom - p.top;
      c->rect_ = Rect{rect_.left + p.left, rect_.top + p.top, rect_.left + p.left + w, rect_.top + p.top + h};
    } else {
      int size = main_size(c);
      if (size <= 0) {
        size = share;
        if (--stretch_count == 0) size += remainder;
      }
      if (vertical) {
        int w = c->fixed_width_ > 0 ? c->fixed_width_ : rect_.width() - c->padding_.left - c->padding_.right;
        // In a vertical layout, auto-calc shrinks the width to fit the text but never widens it
        // past the space available.
        if (c->fixed_width_ <= 0 && c->auto_calc_width_ && window()) {
          int natural = window()->MeasureText(c->font_, c->text_) + c->text_padding_.left + c->text_padding_.right;
          if (natural < w) w = natural;
        }
        if (w < 0) w = 0;
        cursor += c->padding_.top;
        int x = rect_.left + c->padding_.left;
        c->rect_ = Rect{x, cursor, x + w, cursor + size};
        cursor += size + c->padding_.bottom;
      } else {
        int h = c->fixed_height_ > 0 ? c->fixed_height_ : rect_.height() - c->padding_.top - c->padding_.bottom;
        if (h < 0) h = 0;
        cursor += c->padding_.left;
        int y = rect_.top + c->padding_.top;
        c->rect_ = Rect{cursor, y, cursor + size, y + h};
        cursor += size + c->padding_.right;
      }
    }
    // A nested container is arranged only after its own rect has been set, whether it floats or
    // not.
    if (auto* sub = dynamic_cast<Container*>(c)) sub->Arrange();
  }
}

}  // namespace ui
