// A skinned window built from a layout of the skin archive.
//
// A front end derives from Window, names its class and layout, fills the hooks, then calls
// Create and ShowModal on the UI thread (the thread that called ui::Initialize). Controls are
// found by name; "click" and "timer" notifications arrive at Notify with the sender.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui_kit/control.h"
#include "platform/ui_kit/payload.h"

namespace ui {

// A window's handle: unique on the machine while the window lives; 0 is no window.
// Handles of other processes' windows can be posted to (see PostMessage, FindWindowByClass).
using WindowHandle = std::uint64_t;

inline constexpr unsigned kWmUser = 0x0400;

// Close code of a close asked for by the desktop (the window manager's close button).
inline constexpr int kCloseCodeSystem = 0;

inline constexpr std::string_view kNotifyClick = "click";
inline constexpr std::string_view kNotifyTimer = "timer";
inline constexpr std::string_view kNotifySelectChanged = "selectchanged";

struct Notification {
  std::string_view type;      // kNotifyClick, kNotifyTimer, kNotifySelectChanged
  Control* sender = nullptr;
  std::string sender_name;
  unsigned timer_id = 0;      // "timer" only
};

struct CreateParams {
  WindowHandle parent = 0;   // owner: disabled while this window runs ShowModal
  std::wstring title;
  std::optional<int> x, y;   // both set: the position; else centred on the owner or screen
  bool visible = false;      // show at once
};

class Window {
 public:
  Window();
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // ---- what the derived window provides ----
  virtual std::string GetWindowClassName() const = 0;
  virtual std::string GetSkinFile() const = 0;
  // Runs inside Create once the controls exist.
  virtual void InitWindow() {}
  virtual void Notify(Notification&) {}
  // A close was asked for with `code`; return false to keep the window open.
  virtual bool OnCloseRequest(int /*code*/) { return true; }
  // A posted message (kWmUser + n); the payload is freed after the call unless moved out.
  // Returns whether the message was handled.
  virtual bool HandleCustomMessage(unsigned /*msg*/, Payload& /*payload*/) { return false; }
  // Runs on the UI thread once the window's first frame is on screen.
  virtual void OnFirstPaint() {}
  // Texts of controls marked resourcetext="true" pass through here while the layout loads.
  virtual std::wstring QueryControlText(std::string_view /*control_name*/, std::wstring_view text) {
    return std::wstring(text);
  }

  // ---- life ----
  // Loads the layout, creates the (hidden unless params.visible) window and the controls,
  // runs InitWindow. False with error() set when the skin or layout is missing or invalid,
  // or the window cannot be created.
  bool Create(const CreateParams& params);
  const std::string& error() const { return error_; }
  WindowHandle handle() const { return handle_; }
  // True once the window has been closed (or before Create).
  bool IsClosed() const { return !native_; }

  // Asks for the window to close with `code`. Any thread. The close hook then runs on the UI
  // thread; a window already closed (or never created) makes this return false.
  bool Close(int code = 1);
  // Shows the window and runs the message loop until it closes; returns the close code.
  // While it runs, the owner gets no input; posted messages, timers and painting go on for
  // every window. Nested calls (a dialog of a dialog) work the same.
  int ShowModal();
  int close_code() const { return close_code_; }

  // ---- window operations (UI thread; ShowWindow and BringToFront may be called from any
  // thread: they are then carried out by the loop) ----
  void ShowWindow(bool show = true);
  bool IsWindowVisible() const;
  void Minimize();
  bool IsMinimized() const;
  // Raises the window and gives it the input focus.
  void BringToFront();
  void CenterWindow();
  void MoveTo(int x, int y);
  std::pair<int, int> position() const;
  // Sets the client size; program resizes are never clamped by the layout's maxinfo.
  void ResizeClient(int width, int height);
  int client_width() const { return width_; }
  int client_height() const { return height_; }
  void SetTitle(std::wstring_view title);
  const std::wstring& title() const { return title_; }
  // Window icon from a skin member or an absolute file (.ico or .png), or from bytes.
  bool SetIcon(std::wstring_view image);
  bool SetIconFromBytes(std::span<const std::uint8_t> bytes);
  bool has_icon() const { return icon_.width > 0; }
  // The icon last set: its size and its ARGB pixels row by row (empty before one is set).
  struct Icon {
    int width = 0, height = 0;
    std::vector<std::uint32_t> argb;
  };
  const Icon& icon() const { return icon_; }
  // True when the desktop cuts the window's corners round (shaped windows, X11 only).
  bool has_round_corners() const;
  // The caption area (drags the window), from the layout.
  const Rect& caption() const { return caption_; }

  // ---- controls ----
  Control* root() const { return root_.get(); }
  Control* FindControl(std::string_view name) const;
  // Typed lookup: nullptr when missing or of another kind.
  template <class T>
  T* FindControl(std::string_view name) const {
    return dynamic_cast<T*>(FindControl(name));
  }

  // Periodic timers per (control, id). A period of 0 is raised to 10 ms. Setting an existing
  // timer restarts it with the new period.
  bool SetTimer(Control* control, unsigned id, unsigned period_ms);
  bool KillTimer(Control* control, unsigned id);
  void KillTimers(Control* control);

  // Sends a notification to Notify (click notifications are built by the window itself).
  void SendNotify(Control* control, std::string_view type, unsigned timer_id = 0);

  // Clicks a control as the mouse would: false (and nothing happens) for a missing, hidden,
  // disabled or non-clickable control, or while another window is modal above this one.
  bool Click(std::string_view control_name);
  bool Click(Control* control);

  // Draws the client area into a PNG file with the software renderer (the same pixels on
  // every video driver).
  bool SaveScreenshot(const std::filesystem::path& png) const;

  // Lays out now when something changed; normally done before painting and hit tests.
  void UpdateLayout() const;

  // Text width of one line in a font of this window (pixels).
  int MeasureText(int font_id, std::wstring_view text) const;

  // How often the window was raised and painted on screen (tests, benchmarks).
  int raise_count() const { return raise_count_; }
  int paint_count() const { return paint_count_; }
  // Time from a message's post to the first paint after it was handled, in milliseconds: the
  // given fraction's percentile over the window's life (0.99 for p99); -1 before any. Messages
  // handled before the first frame are not counted.
  double PostToPaintPercentile(double fraction) const;

  // Internal state shared with the kit's loop (not for front ends).
  struct Native;
  Native* native() const { return native_.get(); }

 private:
  friend class Control;
  friend class WindowBuilder;
  friend struct KitAccess;

  void Destroy();
  void ApplyShape();
  void ProcessCloseRequest(int code);
  void Paint();
  void HandleMouse(int kind, int x, int y);
  bool AcceptsInput() const;
  Control* HitTest(int x, int y) const;
  void SetHot(Button* button);
  void Activate(Control* control);

  std::unique_ptr<Native> native_;
  std::unique_ptr<Container> root_;
  WindowHandle handle_ = 0;
  WindowHandle parent_ = 0;
  std::string error_;
  std::wstring title_;
  int width_ = 0, height_ = 0;
  Rect caption_;
  int corner_radius_ = 0;
  bool shaped_ = false;
  Icon icon_;
  int close_code_ = 0;
  mutable bool layout_dirty_ = true;
  bool paint_dirty_ = true;
  bool minimized_ = false;
  int raise_count_ = 0;
  int paint_count_ = 0;
  std::int64_t oldest_unpainted_post_ns_ = 0;
  // Post-to-paint times in 0.1 ms steps; the last bucket takes everything from 1 s up.
  std::vector<std::uint32_t> post_to_paint_;
  int disabled_count_ = 0;  // >0 while a modal window it owns runs
  Button* hot_ = nullptr;
  Button* pressed_ = nullptr;
};

}  // namespace ui
