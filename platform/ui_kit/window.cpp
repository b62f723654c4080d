/*
 * Implements a skinned window. Create reads the layout from the skin archive, builds the control
 * tree through WindowBuilder, then makes a hidden borderless SDL window with a software renderer
 * and registers it with the kit's loop under a handle. Closing takes two steps: Close enqueues a
 * request by handle, and ProcessCloseRequest later asks OnCloseRequest and drops the native state,
 * after which IsClosed is true. Mouse input flows through HandleMouse, HitTest and Activate into
 * Notify. Layout is lazy: UpdateLayout redoes it before painting, hit tests and screenshots
 * whenever layout_dirty_ is set. Paint also records post-to-paint delays into a histogram that
 * PostToPaintPercentile reads.
 */
#include "platform/ui_kit/window.h"


#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/text/text.h"
#include "platform/ui_kit/kit.h"
#include "platform/ui_kit/kit_internal.h"
#include "platform/ui_kit/skin_archive.h"
#include "platform/ui_kit/window_builder.h"

namespace ui {
namespace {

// Depth-first search in pre-order that returns the first control whose name matches; a null
// control returns nullptr.
Control* FindIn(Control* control, std::string_view name) {
  if (!control) return nullptr;
  if (control->name() == name) return control;
  if (auto* c = dynamic_cast<Container*>(control)) {
    for (auto& child : c->children())
      if (Control* found = FindIn(child.get(), name)) return found;
  }
  return nullptr;
}

// A copy of a decoded image's pixels (decoded images are ARGB8888, see DecodeImage).
Window::Icon IconOf(const SDL_Surface& surface) {
  Window::Icon icon;
  icon.width = surface.w;
  icon.height = surface.h;
  // Copies width*4 bytes per row but steps the source by pitch, which may include padding: a
  // 16-pixel row copies 64 bytes even when pitch is larger.
  const auto row = static_cast<std::size_t>(surface.w);
  icon.argb.resize(row * static_cast<std::size_t>(surface.h));
  for (int y = 0; y < surface.h; ++y) {
    std::memcpy(icon.argb.data() + row * static_cast<std::size_t>(y),
                static_cast<const std::uint8_t*>(surface.pixels) + static_cast<std::size_t>(y) * surface.pitch,
                row * sizeof(std::uint32_t));
  }
  return icon;
}

// The topmost clickable control under a point (children paint over their parents, later
// siblings over earlier ones).
Control* HitIn(Control* control, int x, int y) {
  // A hidden control removes its whole subtree from hit testing, while a non-clickable container
  // still passes hits on to its children.
  if (!control->IsVisible()) return nullptr;
  if (auto* c = dynamic_cast<Container*>(control)) {
    const auto& kids = c->children();
    for (auto it = kids.rbegin(); it != kids.rend(); ++it)
      if (Control* hit = HitIn(it->get(), x, y)) return hit;
  }
  if (control->IsClickable() && control->rect().Contains(x, y)) return control;
  return nullptr;
}

SDL_HitTestResult CaptionHitTest(SDL_Window*, const SDL_Point* point, void* data) {
  auto* window = static_cast<Window*>(data);
  const Rect& cap = window->caption();
  // The caption's right edge is measured inward from the client width, while left, top and bottom
  // are absolute client coordinates.
  bool in_caption = point->x >= cap.left && point->x < window->client_width() - cap.right && point->y >= cap.top &&
                    point->y < cap.bottom;
  if (!in_caption || !window->root()) return SDL_HITTEST_NORMAL;
  // Layout is brought up to date first because the hit test reads control rectangles.
  window->UpdateLayout();
  // Inside the caption, a clickable control under the point keeps normal handling so its buttons
  // still work; empty caption area drags the window.
  return HitIn(window->root(), point->x, point->y) ? SDL_HITTEST_NORMAL : SDL_HITTEST_DRAGGABLE;
}

}  // namespace

Window::Window() = default;

Window::~Window() {
  if (native_) Destroy();
}

bool Window::Create(const CreateParams& params) {
  error_.clear();
  // A second Create on a live window fails without touching it.
  if (native_) {
    error_ = "window already created";
    return false;
  }
  if (!IsInitialized() || !IsUiThread()) {
    error_ = "window kit not initialised on this thread";
    return false;
  }
  const std::string skin_file = GetSkinFile();
  auto xml = ReadSkinResource(skin_file);
  if (!xml) {
    error_ = HasSkinArchive() ? "layout " + skin_file + " not in the skin" : "no skin archive loaded";
    return false;
  }
  // native_ is created before Build and reset on every failure path, so a failed Create leaves
  // IsClosed true.
  native_ = std::make_unique<Native>();
  native_->class_name = GetWindowClassName();
  root_.reset();
  // Build fills error_ on failure, and the skin file name is then prefixed to that message;
  // width_, height_ and corner_radius_ are read only after Build has run.
  if (!WindowBuilder::Build(this, *xml, &error_)) {
    error_ = skin_file + ": " + error_;
    native_.reset();
    root_.reset();
    return false;
  }
  title_ = params.title;
  parent_ = params.parent;
  std::string title = platform::text::WideToUtf8(title_);
  const Uint32 flags = SDL_WINDOW_HIDDEN | SDL_WINDOW_BORDERLESS;
  // Round corners where the layout asks and the desktop can shape windows; else square ones.
  if (corner_radius_ > 0)
    native_->window = SDL_CreateShapedWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                             width_, height_, flags);
  // Either no rounded corners were asked for or the shaped window could not be made, so a plain
  // window is tried.
  if (!native_->window)
    native_->window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width_,
                                       height_, flags);
  // The software renderer: no GL start-up cost, and the same pixels as the screenshots.
  if (native_->window) native_->renderer = SDL_CreateRenderer(native_->window, -1, SDL_RENDERER_SOFTWARE);
  // A null renderer covers both a failed window and a failed renderer.
  if (!native_->renderer) {
    error_ = std::string("cannot create window: ") + SDL_GetError();
    native_.reset();
    root_.reset();
    return false;
  }
  native_->sdl_id = SDL_GetWindowID(native_->window);
  // ApplyShape does nothing unless the window really is shaped.
  ApplyShape();
  native_->textures = new internal::TextureCache(native_->renderer);
  SDL_SetWindowHitTest(native_->window, CaptionHitTest, this);
  handle_ = internal::RegisterWindow(this, native_->class_name);
  layout_dirty_ = true;
  close_code_ = 0;

  InitWindow();
  if (IsClosed()) return true;  // InitWindow may close at once
  if (params.x && params.y) MoveTo(*params.x, *params.y);
  else CenterWindow();
  if (params.visible) ShowWindow(true);
  return true;
}

void Window::Destroy() {
  if (!native_) return;
  // The window is unregistered first, then the hot and pressed buttons are forgotten before the
  // native state goes; root_ and its controls remain.
  internal::UnregisterWindow(this);
  hot_ = nullptr;
  pressed_ = nullptr;
  native_.reset();
}

bool Window::Close(int code) { return handle_ != 0 && internal::EnqueueClose(handle_, code); }

void Window::ProcessCloseRequest(int code) {
  // Checked at each step: a request may arrive after the window is gone, and the hook may return
  // false to keep the window open or close it itself, in which case close_code_ is left as that
  // close set it.
  if (IsClosed()) return;
  if (!OnCloseRequest(code)) return;
  if (IsClosed()) return;  // the hook may have closed it already
  close_code_ = code;
  Destroy();
}

int Window::ShowModal() {
  // A window that is already closed returns its stored code without running the loop.
  if (IsClosed()) return close_code_;
  ShowWindow(true);
  internal::RunModal(this);
  return close_code_;
}

void Window::ShowWindow(bool show) {
  if (!IsUiThread()) {
    // From another thread (a stop from a messaging thread): done by the loop.
    const WindowHandle h = handle_;
    // Only the handle is captured; the loop looks it up again and skips the call when no window is
    // found.
    PostTask([h, show] {
      if (Window* w = internal::LocalWindow(h)) w->ShowWindow(show);
    });
    return;
  }
  if (!native_) return;
  if (show) {
    SDL_ShowWindow(native_->window);
    SDL_RestoreWindow(native_->window);
    minimized_ = false;
    paint_dirty_ = true;
  } else {
    SDL_HideWindow(native_->window);
    // Hiding also drops the hover highlight.
    SetHot(nullptr);
  }
}

bool Window::IsWindowVisible() const {
  return native_ && (SDL_GetWindowFlags(native_->window) & SDL_WINDOW_SHOWN) != 0;
}

void Window::Minimize() {
  if (!native_) return;
  SDL_MinimizeWindow(native_->window);
  minimized_ = true;
}

bool Window::IsMinimized() const {
  return native_ && (minimized_ || (SDL_GetWindowFlags(native_->window) & SDL_WINDOW_MINIMIZED) != 0);
}

void Window::BringToFront() {
  if (!IsUiThread()) {
    const WindowHandle h = handle_;
    PostTask([h] {
      if (Window* w = internal::LocalWindow(h)) w->BringToFront();
    });
    return;
  }
  if (!native_) return;
  if (IsMinimized()) {
    SDL_RestoreWindow(native_->window);
    minimized_ = false;
  }
  // Always-on-top is switched on and off, then the window is raised; raise_count_ counts each
  // raise done here.
  SDL_SetWindowAlwaysOnTop(native_->window, SDL_TRUE);
  SDL_SetWindowAlwaysOnTop(native_->window, SDL_FALSE);
  SDL_RaiseWindow(native_->window);
  ++raise_count_;
}

void Window::CenterWindow() {
  if (!native_) return;
  SDL_Rect area{0, 0, 0, 0};
  // With an owner, the window is centred over the owner's rectangle; otherwise it uses the usable
  // bounds of its display, falling back to display 0's full bounds. Area 0,0,1920,1040 with a
  // 400x300 window gives 760,370.
  Window* owner = internal::LocalWindow(parent_);
  if (owner && owner->native_) {
    SDL_GetWindowPosition(owner->native_->window, &area.x, &area.y);
    area.w = owner->width_;
    area.h = owner->height_;
  } else {
    int display = SDL_GetWindowDisplayIndex(native_->window);
    if (display < 0 || SDL_GetDisplayUsableBounds(display, &area) != 0) SDL_GetDisplayBounds(0, &area);
  }
  MoveTo(area.x + (area.w - width_) / 2, area.y + (area.h - height_) / 2);
}

void Window::MoveTo(int x, int y) {
  if (native_) SDL_SetWindowPosition(native_->window, x, y);
}

std::pair<int, int> Window::position() const {
  int x = 0, y = 0;
  if (native_) SDL_GetWindowPosition(native_->window, &x, &y);
  return {x, y};
}

void Window::ResizeClient(int width, int height) {
  // Non-positive sizes are ignored; the shape mask is rebuilt because its corners depend on the
  // size.
  if (width <= 0 || height <= 0) return;
  width_ = width;
  height_ = height;
  if (native_) {
    SDL_SetWindowSize(native_->window, width, height);
    ApplyShape();
  }
  layout_dirty_ = true;
  paint_dirty_ = true;
}

bool Window::has_round_corners() const { return native_ && shaped_; }

void Window::ApplyShape() {
  if (!native_ || !SDL_IsShapedWindow(native_->window)) return;
  SDL_Surface* mask = SDL_CreateRGBSurfaceWithFormat(0, width_, height_, 32, SDL_PIXELFORMAT_ARGB8888);
  if (!mask) return;
  SDL_FillRect(mask, nullptr, 0xFFFFFFFFu);
  // The radius is capped at half of each side: radius 20 on a window 30 pixels high becomes 15.
  const int r = std::min({corner_radius_, width_ / 2, height_ / 2});
  auto* px = static_cast<Uint32*>(mask->pixels);
  const int stride = mask->pitch / 4;
  for (int y = 0; y < r; ++y)
    for (int x = 0; x < r; ++x) {
      const double dx = r - x - 0.5, dy = r - y - 0.5;
      // A corner pixel is kept when its centre lies within r of the point (r, r). With r=4, pixel
      // (0,0) has dx=dy=3.5 and 24.5>16, so it is cut, while (3,0) gives 12.5 and stays.
      if (dx * dx + dy * dy <= double(r) * r) continue;
      // The same cut in all four corners.
      px[y * stride + x] = 0;
      px[y * stride + (width_ - 1 - x)] = 0;
      px[(height_ - 1 - y) * stride + x] = 0;
      px[(height_ - 1 - y) * stride + (width_ - 1 - x)] = 0;
    }
  SDL_WindowShapeMode mode;
  mode.mode = ShapeModeBinarizeAlpha;
  // Mask alpha is either 255 (kept) or 0 (cut), and this cutoff separates them; shaped_ records
  // whether the desktop accepted the shape.
  mode.parameters.binarizationCutoff = 128;
  shaped_ = SDL_SetWindowShape(native_->window, mask, &mode) == 0;
  SDL_FreeSurface(mask);
}

void Window::SetTitle(std::wstring_view title) {
  title_ = title;
  if (native_) SDL_SetWindowTitle(native_->window, platform::text::WideToUtf8(title_).c_str());
}

bool Window::SetIcon(std::wstring_view image) {
  if (!native_) return false;
  SDL_Surface* surface = internal::LoadImage(image);
  if (!surface) return false;
  SDL_SetWindowIcon(native_->window, surface);
  // The pixels are copied into icon_, so icon() does not depend on the surface.
  icon_ = IconOf(*surface);
  return true;
}

bool Window::SetIconFromBytes(std::span<const std::uint8_t> bytes) {
  if (!native_) return false;
  SDL_Surface* surface = internal::DecodeImage(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!surface) return false;
  SDL_SetWindowIcon(native_->window, surface);
  icon_ = IconOf(*surface);
  // The surface is freed only after IconOf has copied its pixels.
  SDL_FreeSurface(surface);
  return true;
}

Control* Window::FindControl(std::string_view name) const {
  // An empty name returns nullptr instead of matching an unnamed control.
  if (name.empty()) return nullptr;
  return FindIn(root_.get(), name);
}

bool Window::SetTimer(Control* control, unsigned id, unsigned period_ms) {
  if (!native_ || !control || control->window() != this) return false;
  // Periods under 10 ms become 10 ms; a control of another window, or a closed window, is refused.
  return internal::SetTimer(this, control, id, period_ms < 10 ? 10 : period_ms);
}

bool Window::KillTimer(Control* control, unsigned id) { return internal::KillTimer(this, control, id); }

void Window::KillTimers(Control* control) { internal::KillTimers(this, control); }

void Window::SendNotify(Control* control, std::string_view type, unsigned timer_id) {
  Notification n;
  n.type = type;
  n.sender = control;
  if (control) n.sender_name = control->name();
  n.timer_id = timer_id;
  Notify(n);
}

bool Window::AcceptsInput() const {
  // Input is refused while the window is closed, while it owns a running modal (disabled_count_ >
  // 0), or while the kit reports another window as the input owner.
  if (!native_ || disabled_count_ > 0) return false;
  Window* owner = internal::InputOwner();
  return owner == nullptr || owner == this;
}

bool Window::Click(std::string_view control_name) { return Click(FindControl(control_name)); }

bool Window::Click(Control* control) {
  if (!control || control->window() != this || !control->IsClickable() || !control->IsEffectivelyVisible() ||
      !control->IsEnabled() || !AcceptsInput())
    return false;
  Activate(control);
  return true;
}

void Window::Activate(Control* control) {
  // The click comes first: the handler sees an option box's state before it toggles.
  SendNotify(control, kNotifyClick);
  if (auto* option = dynamic_cast<Option*>(control)) option->Selected(!option->IsSelected(), true);
}

Control* Window::HitTest(int x, int y) const {
  if (!root_) return nullptr;
  UpdateLayout();
  return HitIn(root_.get(), x, y);
}

void Window::SetHot(Button* button) {
  // Setting the same button again does nothing and needs no repaint; otherwise the hot flag moves
  // from the old button to the new one and a repaint is marked.
  if (hot_ == button) return;
  if (hot_) hot_->hot_ = false;
  hot_ = button;
  if (hot_) hot_->hot_ = true;
  paint_dirty_ = true;
}

void Window::HandleMouse(int kind, int x, int y) {
  // Leaving the window or losing input clears the hover; a disabled button is treated as empty
  // space.
  if (kind == internal::kMouseLeave || !AcceptsInput()) {
    SetHot(nullptr);
    return;
  }
  auto* target = dynamic_cast<Button*>(HitTest(x, y));
  if (target && !target->IsEnabled()) target = nullptr;
  if (kind == internal::kMouseMove) {
    SetHot(target);
  } else if (kind == internal::kMouseDown) {
    SetHot(target);
    pressed_ = target;
    if (target) target->pushed_ = true;
    paint_dirty_ = true;
  } else if (kind == internal::kMouseUp) {
    Button* pressed = pressed_;
    pressed_ = nullptr;
    if (pressed) {
      pressed->pushed_ = false;
      paint_dirty_ = true;
      // Activation needs the release over the same button that was pressed: pressing on A and
      // releasing on B only un-pushes A.
      if (pressed == target) Activate(pressed);
    }
  }
}

void Window::UpdateLayout() const {
  if (!layout_dirty_ || !root_) return;
  // The root always takes the whole client area, and a fresh layout forces a repaint; paint_dirty_
  // is written through const_cast because the method is const.
  root_->rect_ = Rect{0, 0, width_, height_};
  root_->Arrange();
  layout_dirty_ = false;
  const_cast<Window*>(this)->paint_dirty_ = true;
}

int Window::MeasureText(int font_id, std::wstring_view text) const {
  // Returns zero for a closed window, empty text, an unknown font or a sizing error.
  if (!native_ || text.empty()) return 0;
  TTF_Font* font = native_->Font(font_id);
  int w = 0, h = 0;
  if (!font || TTF_SizeUTF8(font, platform::text::WideToUtf8(text).c_str(), &w, &h) != 0) return 0;
  return w;
}

void Window::Paint() {
  if (!native_ || !root_) return;
  UpdateLayout();
  SDL_SetRenderDrawColor(native_->renderer, 0, 0, 0, 255);
  SDL_RenderClear(native_->renderer);
  Painter painter(native_->renderer, native_->textures, *native_);
  root_->Paint(painter);
  SDL_RenderPresent(native_->renderer);
  paint_dirty_ = false;
  ++paint_count_;
  // paint_count_ equals 1 only once, so OnFirstPaint runs once per window.
  if (paint_count_ == 1) OnFirstPaint();
  if (oldest_unpainted_post_ns_ != 0) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch()).count();
    constexpr std::size_t kBuckets = 10001;
    if (post_to_paint_.empty()) post_to_paint_.assign(kBuckets, 0);
    // Buckets are 0.1 ms wide: a delay of 2,350,000 ns gives step 23, and anything from 1 s up
    // lands in bucket 10000.
    const std::int64_t step = (now - oldest_unpainted_post_ns_) / 100000;
    ++post_to_paint_[static_cast<std::size_t>(std::clamp<std::int64_t>(step, 0, kBuckets - 1))];
    oldest_unpainted_post_ns_ = 0;
  }
}

double Window::PostToPaintPercentile(double fraction) const {
  std::uint64_t total = 0;
  for (std::uint32_t n : post_to_paint_) total += n;
  if (total == 0) return -1;
  // Walks the buckets until the running count reaches fraction*total and returns that bucket's
  // upper edge in ms. With 200 samples and fraction 0.99, the target is 198; if bucket 23 reaches
  // it, the result is 2.4.
  const double wanted = fraction * static_cast<double>(total);
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < post_to_paint_.size(); ++i) {
    seen += post_to_paint_[i];
    if (static_cast<double>(seen) >= wanted) return static_cast<double>(i + 1) / 10.0;
  }
  // Reached only when the target exceeds the total, as with a fraction above 1.
  return static_cast<double>(post_to_paint_.size()) / 10.0;
}

bool Window::SaveScreenshot(const std::filesystem::path& png) const {
  if (!native_ || !root_) return false;
  UpdateLayout();
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, width_, height_, 32, SDL_PIXELFORMAT_ARGB8888);
  if (!surface) return false;
  bool ok = false;
  // A separate software renderer draws onto an offscreen surface, leaving the on-screen renderer
  // and its cache untouched.
  if (SDL_Renderer* renderer = SDL_CreateSoftwareRenderer(surface)) {
    {
      // The cache lives in an inner scope so its textures are gone before the renderer is
      // destroyed.
      internal::TextureCache cache(renderer);
      SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
      SDL_RenderClear(renderer);
      Painter painter(renderer, &cache, *native_);
      root_->Paint(painter);
      // Flushed so all queued drawing reaches the surface before it is saved.
      SDL_RenderFlush(renderer);
    }
    SDL_DestroyRenderer(renderer);
    ok = IMG_SavePNG(surface, png.c_str()) == 0;
  }
  SDL_FreeSurface(surface);
  return ok;
}

}  // namespace ui
