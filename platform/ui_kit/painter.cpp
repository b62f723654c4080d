/*
 * Draws controls onto one window's SDL renderer: filled rectangles, stretched images, aligned text
 * lines and nested clip rectangles; it also gives Window::Native its font lookup and teardown.
 * Images come decoded from the kit's image cache and become textures once per renderer through the
 * window's TextureCache, and each text line is rendered through that same cache. Clips form a
 * stack: each push intersects with the clip below it, and each pop restores the one beneath.
 */
#include <algorithm>

#include "platform/text/text.h"
#include "platform/ui_kit/color.h"
#include "platform/ui_kit/kit_internal.h"
#include "platform/ui_kit/text_layout.h"

namespace ui {

// An unknown id falls back to the window's default font, and a missing default to 14 px regular;
// nullptr only when no font file is loaded.
TTF_Font* Window::Native::Font(int id) const {
  auto it = fonts.find(id);
  if (it == fonts.end()) it = fonts.find(default_font);
  if (it == fonts.end()) return internal::GetFont(14, false);
  return internal::GetFont(it->second.size, it->second.bold);
}

// The texture cache goes first: its Clear destroys textures of this renderer, so the renderer must
// still exist, and the renderer goes before its window.
Window::Native::~Native() {
  delete textures;
  if (renderer) SDL_DestroyRenderer(renderer);
  if (window) SDL_DestroyWindow(window);
}

Painter::Painter(SDL_Renderer* renderer, internal::TextureCache* textures, const Window::Native& native)
    : renderer_(renderer), textures_(textures), native_(native) {}

void Painter::FillRect(const Rect& rect, std::uint32_t argb) {
  SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
  SDL_SetRenderDrawColor(renderer_, ColorRed(argb), ColorGreen(argb), ColorBlue(argb), ColorAlpha(argb));
  SDL_Rect r{rect.left, rect.top, rect.width(), rect.height()};
  SDL_RenderFillRect(renderer_, &r);
}

void Painter::DrawImage(std::wstring_view image, const Rect& dest, int visible_width) {
  SDL_Surface* surface = internal::LoadImage(image);
  if (!surface || dest.empty()) return;
  SDL_Texture* texture = textures_->Image(surface);
  if (!texture) return;
  SDL_Rect d{dest.left, dest.top, dest.width(), dest.height()};
  if (visible_width < 0 || visible_width >= dest.width()) {
    SDL_RenderCopy(renderer_, texture, nullptr, &d);
    return;
  }
  // The source width is the image's matching share: a 200 px wide image stretched over 100 px with
  // 40 visible takes 200*40/100 = 80 source pixels into 40 destination pixels. The product is
  // taken in long long so large sizes do not overflow int.
  SDL_Rect s{0, 0, static_cast<int>(static_cast<long long>(surface->w) * visible_width / dest.width()), surface->h};
  if (s.w <= 0) s.w = 1;
  d.w = visible_width;
  SDL_RenderCopy(renderer_, texture, &s, &d);
}

void Painter::DrawText(std::wstring_view text, int font_id, std::uint32_t argb, const Rect& box, unsigned align,
                       bool word_break) {
  TTF_Font* font = native_.Font(font_id);
  if (!font || text.empty()) return;
  auto measure = [font](std::wstring_view piece) {
    int w = 0, h = 0;
    std::string utf8 = platform::text::WideToUtf8(piece);
    if (TTF_SizeUTF8(font, utf8.c_str(), &w, &h) != 0) return 0;
    return w;
  };
  std::vector<std::wstring> lines;
  if (word_break) {
    // A box narrower than one pixel still breaks against a width of 1.
    lines = BreakLines(text, std::max(box.width(), 1), measure);
  } else {
    std::wstring one(text);
    // Without word breaks the text is one line, and newlines become spaces.
    std::replace(one.begin(), one.end(), L'\n', L' ');
    lines.push_back(std::move(one));
  }
  const int line_height = TTF_FontLineSkip(font);
  const int total = line_height * static_cast<int>(lines.size());
  int y;
  // Vertical placement of the whole block: with a 30 px box and two 17 px lines (total 34) the
  // centred block starts at top + (30 - 34) / 2 = top - 2, so it may overflow the box on both
  // sides.
  if (align & kAlignTop) y = box.top;
  else if (align & kAlignBottom) y = box.bottom - total;
  else y = box.top + (box.height() - total) / 2;
  const std::uint32_t rgb = argb & 0xFFFFFFu;  // text ignores alpha
  for (const std::wstring& line : lines) {
    if (!line.empty()) {
      int w = 0, h = 0;
      SDL_Texture* t = textures_->Text(font, platform::text::WideToUtf8(line), rgb, &w, &h);
      if (t) {
        int x;
        if (align & kAlignCenter) x = box.left + (box.width() - w) / 2;
        else if (align & kAlignRight) x = box.right - w;
        else x = box.left;
        // Each line is centred vertically within its line skip.
        SDL_Rect d{x, y + (line_height - h) / 2, w, h};
        SDL_RenderCopy(renderer_, t, nullptr, &d);
      }
    }
    // Empty lines are not drawn but still take their line's height.
    y += line_height;
  }
}

void Painter::PushClip(const Rect& rect) {
  Rect r = rect;
  if (!clips_.empty()) {
    const Rect& top = clips_.back();
    r.left = std::max(r.left, top.left);
    r.top = std::max(r.top, top.top);
    r.right = std::min(r.right, top.right);
    r.bottom = std::min(r.bottom, top.bottom);
    // When the new clip and the one below do not overlap, the clip becomes empty rather than
    // having negative size.
    if (r.right < r.left) r.right = r.left;
    if (r.bottom < r.top) r.bottom = r.top;
  }
  clips_.push_back(r);
  SDL_Rect c{r.left, r.top, r.width(), r.height()};
  SDL_RenderSetClipRect(renderer_, &c);
}

void Painter::PopClip() {
  // An extra pop on an empty stack only removes clipping.
  if (!clips_.empty()) clips_.pop_back();
  if (clips_.empty()) {
    SDL_RenderSetClipRect(renderer_, nullptr);
  } else {
    const Rect& r = clips_.back();
    SDL_Rect c{r.left, r.top, r.width(), r.height()};
    SDL_RenderSetClipRect(renderer_, &c);
  }
}

}  // namespace ui
