// Internal parts of the window kit shared by its source files (not for front ends).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/ui_kit/control.h"
#include "platform/ui_kit/sdl_imports.h"
#include "platform/ui_kit/window.h"

namespace ui {

namespace internal {

// ---- fonts (UI thread) ----
bool LoadFontFile(const std::string& path, std::string* error);
// A font of `px` pixels; nullptr when no font file is loaded.
TTF_Font* GetFont(int px, bool bold);
void UnloadFonts();

// ---- images (any thread; decoded once, kept until UnloadImages) ----
// A skin member ("img/x.png"), a Windows absolute path or a native absolute path; PNG or ICO.
// nullptr when it cannot be found or decoded. Surfaces are ARGB8888. A caller that asks for an
// image another thread is decoding waits for that decode.
SDL_Surface* LoadImage(std::wstring_view name);
// How many decodes LoadImage has begun in this process.
int ImageDecodesForTesting();
SDL_Surface* DecodeImage(const std::string& bytes);  // caller frees
void UnloadImages();

// Textures of one renderer, for images and text lines.
class TextureCache {
 public:
  explicit TextureCache(SDL_Renderer* renderer) : renderer_(renderer) {}
  ~TextureCache() { Clear(); }
  TextureCache(const TextureCache&) = delete;
  TextureCache& operator=(const TextureCache&) = delete;
  SDL_Texture* Image(SDL_Surface* surface);
  SDL_Texture* Text(TTF_Font* font, const std::string& utf8, std::uint32_t rgb, int* w, int* h);
  void Clear();

 private:
  struct TextEntry {
    SDL_Texture* texture;
    int w, h;
  };
  SDL_Renderer* renderer_;
  std::map<SDL_Surface*, SDL_Texture*> images_;
  std::map<std::tuple<TTF_Font*, std::uint32_t, std::string>, TextEntry> texts_;
};

struct FontStyle {
  int size = 14;
  bool bold = false;
};

}  // namespace internal

struct Window::Native {
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  std::uint32_t sdl_id = 0;
  std::map<int, internal::FontStyle> fonts;
  int default_font = -1;
  internal::TextureCache* textures = nullptr;
  std::string class_name;

  TTF_Font* Font(int id) const;
  ~Native();
};

// Draws controls onto one renderer.
class Painter {
 public:
  Painter(SDL_Renderer* renderer, internal::TextureCache* textures, const Window::Native& native);
  void FillRect(const Rect& rect, std::uint32_t argb);
  // Stretches the image over `dest`; with `visible_width` >= 0 only that many pixels from the
  // left are drawn (the image's matching share).
  void DrawImage(std::wstring_view image, const Rect& dest, int visible_width = -1);
  void DrawText(std::wstring_view text, int font, std::uint32_t argb, const Rect& box, unsigned align,
                bool word_break);
  void PushClip(const Rect& rect);
  void PopClip();

 private:
  SDL_Renderer* renderer_;
  internal::TextureCache* textures_;
  const Window::Native& native_;
  std::vector<Rect> clips_;
};

// Private access of the kit's loop to windows.
struct KitAccess {
  static void ProcessClose(Window* w, int code) { w->ProcessCloseRequest(code); }
  static void Paint(Window* w) { w->Paint(); }
  static bool PaintDirty(Window* w) { return w->paint_dirty_ || w->layout_dirty_; }
  static void Mouse(Window* w, int kind, int x, int y) { w->HandleMouse(kind, x, y); }
  static void SetDisabled(Window* w, int delta) { w->disabled_count_ += delta; }
  static WindowHandle Parent(Window* w) { return w->parent_; }
  static void Invalidate(Window* w) { w->paint_dirty_ = true; }
  static void Leave(Window* w) { w->SetHot(nullptr); }
  static void Destroy(Window* w) { w->Destroy(); }
  // A posted message was handled: the next paint ends its post-to-paint time.
  // Only messages that changed what the window shows lead to a paint; the others are not timed,
  // nor those handled before the window's first frame (that frame has a figure of its own).
  static void MessageHandled(Window* w, std::int64_t posted_ns) {
    if (w->paint_count_ == 0 || (!w->paint_dirty_ && !w->layout_dirty_)) return;
    if (posted_ns != 0 && (w->oldest_unpainted_post_ns_ == 0 || posted_ns < w->oldest_unpainted_post_ns_))
      w->oldest_unpainted_post_ns_ = posted_ns;
  }
};

namespace internal {

enum MouseKind { kMouseMove = 0, kMouseDown = 1, kMouseUp = 2, kMouseLeave = 3 };

// ---- loop and registry (kit.cpp) ----
WindowHandle RegisterWindow(Window* window, const std::string& class_name);
// Marks the window dead: posts to it fail, its queued messages and timers are dropped.
void UnregisterWindow(Window* window);
bool EnqueueClose(WindowHandle handle, int code);
void RunModal(Window* window);
bool SetTimer(Window* window, Control* control, unsigned id, unsigned period_ms);
bool KillTimer(Window* window, Control* control, unsigned id);
void KillTimers(Window* window, Control* control);
// The window that currently takes input (the innermost modal one), or nullptr when any may.
Window* InputOwner();
Window* LocalWindow(WindowHandle handle);
void DeliverActivate(WindowHandle handle);
std::uint32_t CurrentPid();

// ---- other processes (window_finder_posix.cpp) ----
void RegisterClassName(WindowHandle handle, const std::string& class_name);
void UnregisterClassName(WindowHandle handle);
bool RemotePost(WindowHandle handle, unsigned msg, int* error);
bool RemoteActivate(WindowHandle handle, int* error);
void StopRemoteListener();

}  // namespace internal
}  // namespace ui
