// Controls of a skinned window: the base control and the concrete kinds the layouts use.
// Every control belongs to one window and is touched only on the UI thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

class Window;
class Container;
class Painter;

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  bool empty() const { return right <= left || bottom <= top; }
  bool operator==(const Rect&) const = default;
};

// Margins around a control (padding) or around its text (textpadding): left, top, right, bottom.
struct Edges {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Edges&) const = default;
};

enum class ControlKind { kVerticalLayout, kHorizontalLayout, kLabel, kButton, kOption, kEdit, kProgress };

// Text alignment flags (horizontal | vertical); the default is left | vertically centred.
enum TextAlign : unsigned {
  kAlignLeft = 0,
  kAlignCenter = 1,
  kAlignRight = 2,
  kAlignVCenter = 0,
  kAlignTop = 4,
  kAlignBottom = 8,
};

class Control {
 public:
  virtual ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  ControlKind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  void SetName(std::string_view name) { name_ = name; }
  Window* window() const { return window_; }
  Container* parent() const { return parent_; }

  // Geometry. A size of 0 means "take a share of the room left by the fixed-size siblings".
  void SetPadding(const Edges& padding);
  const Edges& padding() const { return padding_; }
  void SetFixedWidth(int width);
  int fixed_width() const { return fixed_width_; }
  void SetFixedHeight(int height);
  int fixed_height() const { return fixed_height_; }
  // Width measured from the text (plus text padding) when no fixed width is set.
  void SetAutoCalcWidth(bool on);
  bool auto_calc_width() const { return auto_calc_width_; }
  // A floating control takes no room in its parent's flow; it sits at `pos` (left, top,
  // right, bottom) relative to the parent's top-left corner.
  void SetFloat(bool on);
  bool is_float() const { return float_; }
  void SetFloatPos(const Rect& pos);
  const Rect& float_pos() const { return float_pos_; }
  // Position in the window's client area, after the window's pending layout has run.
  const Rect& rect() const;

  // Visibility: a hidden control takes no room. Visible in effect only when every parent is.
  void SetVisible(bool visible);
  bool IsVisible() const { return visible_; }
  bool IsEffectivelyVisible() const;
  void SetEnabled(bool enabled);
  bool IsEnabled() const { return enabled_; }

  // Look.
  void SetBkColor(std::uint32_t argb);
  std::uint32_t bk_color() const { return bk_color_; }
  // An image is a skin member ("img/bkg_main.png") or an absolute path (Windows "C:\\..." or native).
  void SetBkImage(std::wstring_view image);
  const std::wstring& bk_image() const { return bk_image_; }
  void SetText(std::wstring_view text);
  const std::wstring& GetText() const { return text_; }
  // Text colours: the alpha byte is ignored, text is always drawn opaque.
  void SetTextColor(std::uint32_t argb);
  std::uint32_t text_color() const { return text_color_; }
  void SetDisabledTextColor(std::uint32_t argb);
  std::uint32_t disabled_text_color() const { return disabled_text_color_; }
  // Font id of the window's layout; an id the layout does not define uses its default font.
  void SetFont(int id);
  int font() const { return font_; }
  void SetTextPadding(const Edges& padding);
  const Edges& text_padding() const { return text_padding_; }
  void SetTextAlign(unsigned align);
  unsigned text_align() const { return text_align_; }
  // Word break: the text wraps onto several lines (between CJK characters, at spaces).
  void SetWordBreak(bool on);
  bool word_break() const { return word_break_; }

  // Applies one layout attribute. False for an unknown attribute or a malformed value.
  virtual bool SetAttribute(std::string_view name, std::string_view value);

  // True for controls that take clicks (buttons and option boxes).
  virtual bool IsClickable() const { return false; }

  // Requests a repaint, or a new layout and a repaint, of the window.
  void Invalidate();
  void NeedLayout();

 protected:
  explicit Control(ControlKind kind);

  virtual void Paint(Painter& painter);
  virtual void PaintStatusImage(Painter&) {}
  virtual void PaintText(Painter& painter);
  std::uint32_t EffectiveTextColor() const;

 private:
  friend class Window;
  friend class Container;
  friend class WindowBuilder;
  void Attach(Window* window, Container* parent);

  ControlKind kind_;
  std::string name_;
  Window* window_ = nullptr;
  Container* parent_ = nullptr;
  Edges padding_;
  int fixed_width_ = 0;
  int fixed_height_ = 0;
  bool auto_calc_width_ = false;
  bool float_ = false;
  Rect float_pos_;
  Rect rect_;
  bool visible_ = true;
  bool enabled_ = true;
  std::uint32_t bk_color_ = 0;
  std::wstring bk_image_;
  std::wstring text_;
  std::uint32_t text_color_ = 0xFF000000u;
  std::uint32_t disabled_text_color_ = 0xFFA7A6AAu;
  int font_ = -1;
  Edges text_padding_;
  unsigned text_align_ = kAlignLeft | kAlignVCenter;
  bool word_break_ = false;
};

class Label : public Control {
 public:
  Label() : Control(ControlKind::kLabel) {}

 protected:
  explicit Label(ControlKind kind) : Control(kind) {}
};

// A button: images per state (normal, hot = under the mouse, pushed, disabled), centred text.
class Button : public Label {
 public:
  Button();
  void SetNormalImage(std::wstring_view image);
  void SetHotImage(std::wstring_view image);
  void SetPushedImage(std::wstring_view image);
  void SetDisabledImage(std::wstring_view image);
  const std::wstring& normal_image() const { return normal_image_; }
  const std::wstring& hot_image() const { return hot_image_; }
  const std::wstring& pushed_image() const { return pushed_image_; }
  const std::wstring& disabled_image() const { return disabled_image_; }

  bool SetAttribute(std::string_view name, std::string_view value) override;
  bool IsClickable() const override { return true; }

  // Mouse state, kept by the window.
  bool is_hot() const { return hot_; }
  bool is_pushed() const { return pushed_; }

 protected:
  explicit Button(ControlKind kind);
  void PaintStatusImage(Painter& painter) override;

 private:
  friend class Window;
  std::wstring normal_image_, hot_image_, pushed_image_, disabled_image_;
  bool hot_ = false;
  bool pushed_ = false;
};

// An option box: a button that toggles its selection after the click notification.
class Option : public Button {
 public:
  Option();
  // Changes the selection; with notify, a "selectchanged" notification follows a change.
  void Selected(bool selected, bool notify = true);
  bool IsSelected() const { return selected_; }
  void SetSelectedImage(std::wstring_view image);
  const std::wstring& selected_image() const { return selected_image_; }

  bool SetAttribute(std::string_view name, std::string_view value) override;

 protected:
  void PaintStatusImage(Painter& painter) override;

 private:
  bool selected_ = false;
  std::wstring selected_image_;
};

// A one-line text field. Only showing text is supported; typing is not.
class Edit : public Label {
 public:
  Edit();
  void SetReadOnly(bool on) { read_only_ = on; }
  bool IsReadOnly() const { return read_only_; }
  void SetNativeBkColor(std::uint32_t argb);
  bool SetAttribute(std::string_view name, std::string_view value) override;

 protected:
  void Paint(Painter& painter) override;

 private:
  bool read_only_ = true;
  std::uint32_t native_bk_color_ = 0;
};

// A progress bar: the fore image covers the share value/(max-min) of the width.
class Progress : public Label {
 public:
  Progress();
  void SetMinValue(int value);
  void SetMaxValue(int value);
  int min_value() const { return min_; }
  int max_value() const { return max_; }
  // A value outside [min, max] is ignored.
  void SetValue(int value);
  int GetValue() const { return value_; }
  void SetForeImage(std::wstring_view image);
  const std::wstring& fore_image() const { return fore_image_; }

  bool SetAttribute(std::string_view name, std::string_view value) override;

 protected:
  void PaintStatusImage(Painter& painter) override;

 private:
  int min_ = 0;
  int max_ = 100;
  int value_ = 0;
  std::wstring fore_image_;
};

// A container stacks its visible, non-floating children along one axis; each child's padding
// is its margin. Children with a fixed size keep it; the others share the room left.
class Container : public Control {
 public:
  Control* Add(std::unique_ptr<Control> child);
  const std::vector<std::unique_ptr<Control>>& children() const { return children_; }

 protected:
  explicit Container(ControlKind kind) : Control(kind) {}
  void Paint(Painter& painter) override;

 private:
  friend class Window;
  // Places the children inside `rect_` (recursively).
  void Arrange();
  std::vector<std::unique_ptr<Control>> children_;
};

class VerticalLayout : public Container {
 public:
  VerticalLayout() : Container(ControlKind::kVerticalLayout) {}
};

class HorizontalLayout : public Container {
 public:
  HorizontalLayout() : Container(ControlKind::kHorizontalLayout) {}
};

// Parses "l,t,r,b" (four integers).
bool ParseEdges(std::string_view text, Edges* out);

}  // namespace ui
