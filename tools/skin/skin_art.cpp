// Draws the installer skin's pictures and the program icon, the same bytes on every run.
//   skin_art <img folder> <icon file>
// The pictures are committed; run this after changing a drawing and commit the result.
#include <SDL.h>
#include <SDL_image.h>
#include <SDL_ttf.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// Text draws nothing when this font cannot be opened, and the pictures are still saved without
// their labels.
constexpr const char* kFontFile = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

// Colour channels stay unrounded doubles until output, so repeated blending does not accumulate
// rounding.
struct Rgba {
  double r, g, b, a;  // 0..255, a 0..1
};

// Splits a 0xRRGGBB integer into channels, with alpha given separately.
Rgba Hex(std::uint32_t rgb, double a = 1.0) {
  return Rgba{double((rgb >> 16) & 255), double((rgb >> 8) & 255), double(rgb & 255), a};
}

// Linear interpolation of every channel, alpha included: t 0 gives x and t 1 gives y.
Rgba Mix(Rgba x, Rgba y, double t) {
  return Rgba{x.r + (y.r - x.r) * t, x.g + (y.g - x.g) * t, x.b + (y.b - x.b) * t, x.a + (y.a - x.a) * t};
}

// A canvas of straight-alpha pixels drawn with coverage-weighted "over" blending.
class Canvas {
 public:
  // Starts fully transparent, so shapes that cover only part of the canvas leave clear pixels
  // around them.
  Canvas(int w, int h) : w_(w), h_(h), px_(size_t(w) * h, Rgba{0, 0, 0, 0}) {}
  int w() const { return w_; }
  int h() const { return h_; }

  // Straight-alpha "over" blending; the division by the result alpha keeps edge colours
  // undarkened: a colour at coverage 0.5 over a transparent pixel gives that same colour with
  // alpha 0.5.
  void Blend(int x, int y, Rgba c, double coverage) {
    if (x < 0 || y < 0 || x >= w_ || y >= h_ || coverage <= 0) return;
    Rgba& d = px_[size_t(y) * w_ + x];
    double sa = c.a * std::min(coverage, 1.0);
    double da = d.a;
    double oa = sa + da * (1 - sa);
    if (oa <= 0) return;
    d.r = (c.r * sa + d.r * da * (1 - sa)) / oa;
    d.g = (c.g * sa + d.g * da * (1 - sa)) / oa;
    d.b = (c.b * sa + d.b * da * (1 - sa)) / oa;
    d.a = oa;
  }

  // Fills the shape given by `inside` (sub-pixel test) with a colour from `paint` (x, y).
  void Shape(const std::function<bool(double, double)>& inside, const std::function<Rgba(double, double)>& paint,
             int x0 = 0, int y0 = 0, int x1 = -1, int y1 = -1) {
    if (x1 < 0) x1 = w_;
    if (y1 < 0) y1 = h_;
    // Each pixel is tested at a 4×4 grid of sample points, so coverage moves in steps of 1/16: a
    // pixel half inside gets 8 hits and is blended at 0.5.
    constexpr int kS = 4;
    for (int y = std::max(0, y0); y < std::min(h_, y1); ++y)
      for (int x = std::max(0, x0); x < std::min(w_, x1); ++x) {
        int hits = 0;
        for (int sy = 0; sy < kS; ++sy)
          for (int sx = 0; sx < kS; ++sx)
            if (inside(x + (sx + 0.5) / kS, y + (sy + 0.5) / kS)) ++hits;
        // The paint colour is sampled once at the pixel centre, not per sample point.
        if (hits) Blend(x, y, paint(x + 0.5, y + 0.5), double(hits) / (kS * kS));
      }
  }

  // Converts to ARGB8888 with alpha scaled from 0..1 to 0..255, rounding and clamping every
  // channel; rows advance by pitch/4 pixels.
  SDL_Surface* ToSurface() const {
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, w_, h_, 32, SDL_PIXELFORMAT_ARGB8888);
    auto* out = static_cast<std::uint32_t*>(s->pixels);
    for (int y = 0; y < h_; ++y)
      for (int x = 0; x < w_; ++x) {
        const Rgba& p = px_[size_t(y) * w_ + x];
        auto c = [](double v) { return std::uint32_t(std::clamp(std::lround(v), 0L, 255L)); };
        out[size_t(y) * (s->pitch / 4) + x] = (c(p.a * 255) << 24) | (c(p.r) << 16) | (c(p.g) << 8) | c(p.b);
      }
    return s;
  }

  // No bounds check; callers stay within w() and h().
  const Rgba& at(int x, int y) const { return px_[size_t(y) * w_ + x]; }

 private:
  int w_, h_;
  std::vector<Rgba> px_;
};

std::function<Rgba(double, double)> Solid(Rgba c) {
  return [c](double, double) { return c; };
}

// The colour is clamped outside y0..y1, so a fill taller than the gradient keeps the end colours.
std::function<Rgba(double, double)> VGradient(Rgba top, Rgba bottom, double y0, double y1) {
  return [=](double, double y) { return Mix(top, bottom, std::clamp((y - y0) / (y1 - y0), 0.0, 1.0)); };
}

// A point lies inside when it is within r of the nearest point of the rectangle shrunk by r; r 0
// gives a sharp rectangle, as with the 1-pixel rule in bkg_custom_install.
std::function<bool(double, double)> RoundRect(double x, double y, double w, double h, double r) {
  return [=](double px, double py) {
    if (px < x || py < y || px > x + w || py > y + h) return false;
    double cx = std::clamp(px, x + r, x + w - r), cy = std::clamp(py, y + r, y + h - r);
    return (px - cx) * (px - cx) + (py - cy) * (py - cy) <= r * r;
  };
}

// Outer minus inner, which makes one-pixel borders out of two nested rounded rectangles.
std::function<bool(double, double)> Ring(std::function<bool(double, double)> outer,
                                         std::function<bool(double, double)> inner) {
  return [=](double x, double y) { return outer(x, y) && !inner(x, y); };
}

std::function<bool(double, double)> Circle(double cx, double cy, double r) {
  return [=](double x, double y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r; };
}

// A thick polyline with round joins.
std::function<bool(double, double)> Stroke(std::vector<std::pair<double, double>> pts, double width) {
  // Tests the distance from each segment, with the projection clamped to the segment's ends, so
  // the ends and the joins come out round.
  return [=](double x, double y) {
    double r = width / 2;
    for (size_t i = 0; i + 1 < pts.size(); ++i) {
      auto [ax, ay] = pts[i];
      auto [bx, by] = pts[i + 1];
      double dx = bx - ax, dy = by - ay;
      double t = std::clamp(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
      double qx = ax + t * dx - x, qy = ay + t * dy - y;
      if (qx * qx + qy * qy <= r * r) return true;
    }
    return false;
  };
}

// Inside when all three edge cross products share a sign or are zero, so either winding order
// works and points on an edge count as inside.
std::function<bool(double, double)> Triangle(double x1, double y1, double x2, double y2, double x3, double y3) {
  return [=](double x, double y) {
    auto side = [](double ax, double ay, double bx, double by, double px, double py) {
      return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
    };
    double d1 = side(x1, y1, x2, y2, x, y), d2 = side(x2, y2, x3, y3, x, y), d3 = side(x3, y3, x1, y1, x, y);
    bool neg = d1 < 0 || d2 < 0 || d3 < 0, pos = d1 > 0 || d2 > 0 || d3 > 0;
    return !(neg && pos);
  };
}

// At 72 DPI the point size equals the pixel size; the glyphs are rendered in white, and only their
// alpha is used as coverage for `color`, centred on (cx, cy).
void Text(Canvas& cv, const char* utf8, int px, bool bold, Rgba color, double cx, double cy) {
  TTF_Font* font = TTF_OpenFontIndexDPI(kFontFile, px, 0, 72, 72);
  if (!font) return;
  if (bold) TTF_SetFontStyle(font, TTF_STYLE_BOLD);
  SDL_Surface* s = TTF_RenderUTF8_Blended(font, utf8, SDL_Color{255, 255, 255, 255});
  TTF_CloseFont(font);
  if (!s) return;
  SDL_Surface* a = SDL_ConvertSurfaceFormat(s, SDL_PIXELFORMAT_ARGB8888, 0);
  SDL_FreeSurface(s);
  int x0 = int(std::lround(cx - a->w / 2.0)), y0 = int(std::lround(cy - a->h / 2.0));
  auto* p = static_cast<std::uint32_t*>(a->pixels);
  for (int y = 0; y < a->h; ++y)
    for (int x = 0; x < a->w; ++x) cv.Blend(x0 + x, y0 + y, color, (p[size_t(y) * (a->pitch / 4) + x] >> 24) / 255.0);
  SDL_FreeSurface(a);
}

// IMG_SavePNG returns 0 on success; a failure is reported on stderr but does not stop the run.
bool Save(const Canvas& cv, const std::string& path) {
  SDL_Surface* s = cv.ToSurface();
  bool ok = IMG_SavePNG(s, path.c_str()) == 0;
  SDL_FreeSurface(s);
  if (!ok) std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return ok;
}

// ---- the pictures ----

const Rgba kRed = Hex(0xFF3F3F);
const Rgba kGrey = Hex(0xA1A0A6);
const Rgba kWhite = Hex(0xFFFFFF);

// A vertical gradient over the whole area, an optional glow, and a one-pixel border with corner
// radius 4 drawn last on top.
Canvas Background(int w, int h, bool glow) {
  Canvas cv(w, h);
  cv.Shape([](double, double) { return true; }, VGradient(Hex(0x2A2930), Hex(0x1A191E), 0, h));
  if (glow) {
    // A soft red light behind the logo.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // The glow is an ellipse 260 pixels wide in radius and 170 tall, centred at (w/2, 150);
        // its strength 0.16·(1−d)² is 0.16 at the centre and fades to 0 at the edge.
        double dx = (x - w / 2.0) / 260.0, dy = (y - 150.0) / 170.0;
        double d = dx * dx + dy * dy;
        if (d < 1) cv.Blend(x, y, Hex(0xFF3F3F), 0.16 * (1 - d) * (1 - d));
      }
  }
  auto edge = RoundRect(0, 0, w, h, 4);
  cv.Shape(Ring(edge, RoundRect(1, 1, w - 2, h - 2, 3)), Solid(Hex(0x3C3B42)));
  return cv;
}

// A rounded square of side `size` with corner radius 0.24·size and a triangle in it; with a name,
// the square sits 4 pixels from the top and the text is centred 18 pixels below it, otherwise the
// square is centred.
Canvas Logo(int w, int h, double size, bool with_name) {
  Canvas cv(w, h);
  double x = (w - size) / 2, y = with_name ? 4 : (h - size) / 2;
  cv.Shape(RoundRect(x, y, size, size, size * 0.24), VGradient(Hex(0xFF6A5A), Hex(0xE0283A), y, y + size));
  double c = size / 2;
  cv.Shape(Triangle(x + c - size * 0.16, y + c - size * 0.22, x + c - size * 0.16, y + c + size * 0.22,
                    x + c + size * 0.24, y + c),
           Solid(kWhite));
  if (with_name) Text(cv, "墨帆玩舍", 20, true, kWhite, w / 2.0, y + size + 18);
  return cv;
}

// A corner radius of h/2 makes fully round ends; a null text draws only the shape.
Canvas Pill(int w, int h, Rgba fill, const char* text, int px, Rgba color) {
  Canvas cv(w, h);
  cv.Shape(RoundRect(0, 0, w, h, h / 2.0), Solid(fill));
  if (text) Text(cv, text, px, false, color, w / 2.0, h / 2.0);
  return cv;
}

Canvas Button(int w, int h, double r, Rgba top, Rgba bottom) {
  Canvas cv(w, h);
  cv.Shape(RoundRect(0, 0, w, h, r), VGradient(top, bottom, 0, h));
  return cv;
}

// Defaults to 16×16; the carousel dots use 12 and feedback_icon uses 17.
Canvas Icon16(const std::function<void(Canvas&)>& draw, int size = 16) {
  Canvas cv(size, size);
  draw(cv);
  return cv;
}

// Index 0 to 3 picks the matching entry of each of the four parallel tables; the title and line
// are centred at x 210, leaving the right side for the shapes.
Canvas Slide(int index) {
  static const std::uint32_t kTop[] = {0x3A1F35, 0x1F2A45, 0x1F3A33, 0x3A2E1F};
  static const std::uint32_t kAccent[] = {0xFF3F6A, 0x3F8CFF, 0x3FD98C, 0xFFB03F};
  static const char* kTitle[] = {"海量手游 电脑畅玩", "键鼠操控 精准流畅", "多开同步 轻松挂机", "高帧画质 极速体验"};
  static const char* kLine[] = {"大屏体验，畅享精彩", "自定义按键，一键上手", "多个窗口，同时在线", "流畅运行，告别卡顿"};
  const int w = 664, h = 355;
  Canvas cv(w, h);
  cv.Shape([](double, double) { return true; }, VGradient(Hex(0x1E1D22), Hex(kTop[index]), 0, h));
  Rgba accent = Hex(kAccent[index]);
  // Decorative shapes on the right, text on the left.
  cv.Shape(Circle(500, 200, 110), Solid(Rgba{accent.r, accent.g, accent.b, 0.22}));
  cv.Shape(Circle(560, 140, 60), Solid(Rgba{accent.r, accent.g, accent.b, 0.35}));
  cv.Shape(RoundRect(420, 150, 160, 100, 18), VGradient(Hex(0xFFFFFF, 0.9), Hex(0xDDDDE6, 0.9), 150, 250));
  cv.Shape(Triangle(485, 178, 485, 222, 522, 200), Solid(accent));
  Text(cv, kTitle[index], 28, true, kWhite, 210, 170);
  Text(cv, kLine[index], 16, false, Hex(0xC9C8CE), 210, 210);
  return cv;
}

// Writes a 32-bit ICO with one 48x48 image.
bool SaveIco(const Canvas& cv, const std::string& path) {
  // The image is square with side w(); the layout follows the ICO format: a 6-byte header, one
  // 16-byte directory entry, then a 40-byte BITMAPINFOHEADER, BGRA pixels and an AND mask.
  const int n = cv.w();
  std::vector<std::uint8_t> out;
  auto u16 = [&](unsigned v) {
    out.push_back(v & 255);
    out.push_back((v >> 8) & 255);
  };
  auto u32 = [&](unsigned v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  // AND-mask rows hold 1 bit per pixel, padded to 4 bytes: for 48 pixels, (48+31)/32·4 gives 8
  // bytes.
  const unsigned mask_row = ((n + 31) / 32) * 4;
  // For 48×48 this gives 40 + 9216 + 384 = 9640 bytes of image data.
  const unsigned bytes = 40 + n * n * 4 + mask_row * n;
  u16(0), u16(1), u16(1);
  out.push_back(n), out.push_back(n), out.push_back(0), out.push_back(0);
  // The image data starts right after the 6-byte header and the 16-byte entry, so at offset 22.
  u16(1), u16(32), u32(bytes), u32(6 + 16);
  // The height is doubled because ICO bitmaps count the colour rows and the mask rows together.
  u32(40), u32(n), u32(n * 2), u16(1), u16(32), u32(0), u32(n * n * 4), u32(0), u32(0), u32(0), u32(0);
  // Bitmap rows are stored bottom-up, so y runs from n−1 down to 0.
  for (int y = n - 1; y >= 0; --y)
    for (int x = 0; x < n; ++x) {
      const Rgba& p = cv.at(x, y);
      auto c = [](double v) { return std::uint8_t(std::clamp(std::lround(v), 0L, 255L)); };
      out.push_back(c(p.b)), out.push_back(c(p.g)), out.push_back(c(p.r)), out.push_back(c(p.a * 255));
    }
  // The mask is all zero, so transparency comes only from the alpha channel.
  out.insert(out.end(), mask_row * n, 0);
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
  return bool(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: skin_art <img folder> <icon file>\n");
    return 2;
  }
  // Any init failure exits 1 before anything is written; exit 2 is kept for bad usage.
  if (SDL_Init(0) != 0 || TTF_Init() != 0) return 1;
  const std::string dir = argv[1];
  bool ok = true;
  // Save is evaluated before `&& ok`, so every picture is still attempted after one fails, and
  // `ok` records whether any failed.
  auto save = [&](const char* name, const Canvas& cv) { ok = Save(cv, dir + "/" + name + ".png") && ok; };

  save("bkg_main", Background(664, 480, true));
  // Lambdas invoked in place build the single-use canvases.
  save("bkg_custom_install", [] {
    Canvas cv = Background(664, 596, true);
    cv.Shape(RoundRect(16, 456, 632, 1, 0), Solid(Hex(0x3C3B42)));
    return cv;
  }());
  save("bkg_message", Background(474, 220, false));

  save("kivo_title", [] {
    Canvas cv(92, 16);
    cv.Shape(RoundRect(0, 1, 14, 14, 3.5), Solid(kRed));
    cv.Shape(Triangle(5, 4.5, 5, 11.5, 10.5, 8), Solid(kWhite));
    Text(cv, "墨帆玩舍", 13, true, kWhite, 50, 8);
    return cv;
  }());
  save("kivo", Logo(135, 160, 118, true));
  save("kivo_logo_tag_rozazi", Pill(47, 21, kRed, "PC版", 12, kWhite));
  save("app_logo", [] {
    Canvas cv(104, 104);
    cv.Shape(RoundRect(0, 0, 104, 104, 24), VGradient(Hex(0x4F8BFF), Hex(0x2A56D6), 0, 104));
    Text(cv, "APP", 30, true, kWhite, 52, 52);
    return cv;
  }());
  save("sdk_kivo", Logo(104, 104, 104, false));

  save("minimum_btn_normal", Icon16([](Canvas& c) { c.Shape(Stroke({{3, 8.5}, {13, 8.5}}, 1.6), Solid(kGrey)); }));
  save("minimum_btn_hover", Icon16([](Canvas& c) { c.Shape(Stroke({{3, 8.5}, {13, 8.5}}, 1.6), Solid(kWhite)); }));
  auto cross = [](Rgba color) {
    return Icon16([color](Canvas& c) {
      c.Shape(Stroke({{3.5, 3.5}, {12.5, 12.5}}, 1.6), Solid(color));
      c.Shape(Stroke({{12.5, 3.5}, {3.5, 12.5}}, 1.6), Solid(color));
    });
  };
  save("close_btn_normal", cross(kGrey));
  save("close_btn_hover", cross(kRed));

  save("main_btn_normal", Button(148, 42, 21, Hex(0xFF5B55), Hex(0xE8353A)));
  save("main_btn_hover", Button(148, 42, 21, Hex(0xFF7470), Hex(0xF24A4E)));
  save("main_btn_disable", Button(148, 42, 21, Hex(0x5A3B3F), Hex(0x4A3236)));
  save("main_app_btn_normal", Button(148, 42, 21, Hex(0x4F8BFF), Hex(0x2F62E0)));
  save("main_app_btn_hover", Button(148, 42, 21, Hex(0x6A9DFF), Hex(0x4173EA)));
  save("main_app_btn_disable", Button(148, 42, 21, Hex(0x35405A), Hex(0x2C354A)));

  save("carousel_enable_btn", Icon16([](Canvas& c) { c.Shape(Circle(6, 6, 4), Solid(kWhite)); }, 12));
  save("carousel_disable_btn", Icon16([](Canvas& c) { c.Shape(Circle(6, 6, 4), Solid(Hex(0x6A6970))); }, 12));
  // Writes carousel_0 to carousel_3, one per Slide index.
  for (int i = 0; i < 4; ++i) save(("carousel_" + std::to_string(i)).c_str(), Slide(i));

  save("normal_opt", Icon16([](Canvas& c) {
         c.Shape(Ring(RoundRect(1, 1, 14, 14, 3), RoundRect(2.3, 2.3, 11.4, 11.4, 2)), Solid(Hex(0x77767C)));
       }));
  save("select_opt", Icon16([](Canvas& c) {
         c.Shape(RoundRect(1, 1, 14, 14, 3), Solid(kRed));
         c.Shape(Stroke({{4.2, 8.2}, {7, 11}, {11.8, 5.2}}, 1.7), Solid(kWhite));
       }));
  auto chevron = [](bool down, Rgba color) {
    return Icon16([=](Canvas& c) {
      if (down) c.Shape(Stroke({{3.5, 6}, {8, 10.5}, {12.5, 6}}, 1.6), Solid(color));
      else c.Shape(Stroke({{3.5, 10}, {8, 5.5}, {12.5, 10}}, 1.6), Solid(color));
    });
  };
  save("expand_down_btn_normal", chevron(true, kRed));
  save("expand_down_btn_hover", chevron(true, Hex(0xFF7A7A)));
  save("expand_up_btn_normal", chevron(false, kRed));
  save("expand_up_btn_hover", chevron(false, Hex(0xFF7A7A)));

  save("custom_install_edit", [] {
    Canvas cv(500, 32);
    cv.Shape(RoundRect(0, 0, 500, 32, 4), Solid(Hex(0x45444B)));
    cv.Shape(RoundRect(1, 1, 498, 30, 3), Solid(Hex(0x2E2D34)));
    return cv;
  }());
  auto browse = [](Rgba fill) {
    Canvas cv(92, 32);
    cv.Shape(RoundRect(0, 0, 92, 32, 4), Solid(kRed));
    cv.Shape(RoundRect(1, 1, 90, 30, 3), Solid(fill));
    return cv;
  };
  save("browse_btn_normal", browse(Hex(0x2E2D34)));
  save("browse_btn_hover", browse(Hex(0x402A2E)));
  save("disk_label_bkg", Pill(40, 22, Hex(0x43414C), nullptr, 0, kWhite));
  save("feedback_icon", Icon16([](Canvas& c) {
         c.Shape(Ring(RoundRect(1, 2, 15, 11, 3), RoundRect(2.6, 3.6, 11.8, 7.8, 1.8)), Solid(kRed));
         c.Shape(Triangle(4, 12.5, 8, 12.5, 4, 16), Solid(kRed));
         c.Shape(Circle(5.5, 7.5, 1), Solid(kRed));
         c.Shape(Circle(8.5, 7.5, 1), Solid(kRed));
         c.Shape(Circle(11.5, 7.5, 1), Solid(kRed));
       }, 17));
  save("process_normal", [] {
    Canvas cv(600, 6);
    cv.Shape(RoundRect(0, 0, 600, 6, 3), Solid(Hex(0x3C3B42)));
    return cv;
  }());
  save("process_light", [] {
    Canvas cv(600, 6);
    // The paint ignores y and moves along x, giving a gradient from left to right across the
    // 600-pixel bar.
    cv.Shape(RoundRect(0, 0, 600, 6, 3), [](double x, double) { return Mix(Hex(0xFF3F3F), Hex(0xFF8A5A), x / 600); });
    return cv;
  }());
  save("confirm_btn_normal", Button(112, 40, 4, Hex(0xFF5B55), Hex(0xE8353A)));
  save("confirm_btn_hover", Button(112, 40, 4, Hex(0xFF7470), Hex(0xF24A4E)));
  save("cancel_btn_normal", Button(112, 40, 4, Hex(0x45444B), Hex(0x3A3940)));
  save("cancel_btn_hover", Button(112, 40, 4, Hex(0x55545B), Hex(0x48474E)));

  // The icon is a 46-pixel logo centred in a 48×48 canvas and is written to the second argument's
  // path, not into the image folder.
  ok = SaveIco(Logo(48, 48, 46, false), argv[2]) && ok;
  TTF_Quit();
  SDL_Quit();
  // Exits 1 when any file failed to write.
  return ok ? 0 : 1;
}
