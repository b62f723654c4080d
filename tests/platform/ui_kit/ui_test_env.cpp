/*
 * Starts the window kit for tests on SDL's offscreen video and dummy audio drivers with a scoped
 * machine, and compares screenshots with reference PNGs. SimilarPng loads both files as ARGB8888
 * and allows a small share of clearly different pixels and a small total drift. MatchesReference
 * calls it or, in update mode, overwrites the reference. ExpectLooksLike takes the screenshot and
 * names the kept file on failure.
 */
#include "tests/platform/ui_kit/ui_test_env.h"

#include <SDL.h>
#include <SDL_image.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/resources/resources.h"
#include "platform/ui_kit/kit.h"
#include "platform/ui_kit/skin_archive.h"
#include "platform/ui_kit/window.h"
#include "tests/support/scoped_machine.h"

namespace ui_test {

bool StartKit() {
  // These are set before ui::Initialize so SDL picks these drivers; the 1 overwrites any value
  // already in the environment.
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  // Static, so it is built on the first call only and kept for the rest of the process.
  static test_support::ScopedMachine machine;  // removed when the process exits
  return ui::Initialize();
}

namespace {

struct SurfaceFree {
  void operator()(SDL_Surface* s) const { SDL_FreeSurface(s); }
};
using SurfacePtr = std::unique_ptr<SDL_Surface, SurfaceFree>;

SurfacePtr LoadArgb(const std::filesystem::path& path) {
  SurfacePtr raw(IMG_Load(path.c_str()));
  if (!raw) return nullptr;
  return SurfacePtr(SDL_ConvertSurfaceFormat(raw.get(), SDL_PIXELFORMAT_ARGB8888, 0));
}

}  // namespace

bool SimilarPng(const std::filesystem::path& a, const std::filesystem::path& b, std::string* why) {
  SurfacePtr x = LoadArgb(a), y = LoadArgb(b);
  if (!x || !y) {
    *why = "cannot read " + (!x ? a.string() : b.string());
    return false;
  }
  if (x->w != y->w || x->h != y->h) {
    *why = "size " + std::to_string(x->w) + "x" + std::to_string(x->h) + " vs " + std::to_string(y->w) + "x" +
           std::to_string(y->h);
    return false;
  }
  long long differing = 0, total_diff = 0;
  for (int row = 0; row < x->h; ++row) {
    auto* p = reinterpret_cast<const Uint32*>(static_cast<const Uint8*>(x->pixels) + row * x->pitch);
    auto* q = reinterpret_cast<const Uint32*>(static_cast<const Uint8*>(y->pixels) + row * y->pitch);
    for (int col = 0; col < x->w; ++col) {
      int worst = 0;
      // All four bytes, alpha included, are compared; worst keeps the largest byte difference of
      // the pixel.
      for (int shift = 0; shift < 32; shift += 8) {
        int d = std::abs(int((p[col] >> shift) & 255) - int((q[col] >> shift) & 255));
        worst = std::max(worst, d);
        total_diff += d;
      }
      if (worst > 40) ++differing;
    }
  }
  // For a 100x100 image of 10,000 pixels, at most 10 may differ by more than 40 in some byte, and
  // the summed differences may reach 40,000, which is 4 per pixel.
  const long long pixels = static_cast<long long>(x->w) * x->h;
  // Up to 0.1% of the pixels may differ clearly (glyph edges), and the mean drift stays small.
  if (differing * 1000 > pixels || total_diff > pixels * 4) {
    *why = std::to_string(differing) + " of " + std::to_string(pixels) + " pixels differ, total drift " +
           std::to_string(total_diff);
    return false;
  }
  return true;
}

bool MatchesReference(const std::filesystem::path& screenshot, const std::filesystem::path& reference,
                      std::string* why) {
  const char* update = std::getenv("PLAYNOOK_UPDATE_REFERENCES");
  // Only the exact value 1 turns on update mode, which copies the screenshot over the reference
  // and reports a match without comparing.
  if (update && std::string(update) == "1") {
    std::filesystem::create_directories(reference.parent_path());
    std::filesystem::copy_file(screenshot, reference, std::filesystem::copy_options::overwrite_existing);
    return true;
  }
  return SimilarPng(screenshot, reference, why);
}

bool StartKitWithProgramSkin() {
  if (!StartKit()) {
    std::fprintf(stderr, "window kit: %s\n", ui::InitializeError().c_str());
    return false;
  }
  auto zip = platform::resources::FindResource("ZIPRES", "102");
  if (!zip || !ui::LoadSkinArchive(*zip)) {
    std::fprintf(stderr, "skin archive missing\n");
    return false;
  }
  return true;
}

void ExpectLooksLike(ui::Window& window, const std::filesystem::path& reference_dir, const std::string& name) {
  // Static, so every screenshot goes to one directory that outlives the call, and the path in a
  // failure message still points to the file.
  static test_support::TempDir shots;
  const std::filesystem::path shot = shots.path() / (name + ".png");
  ASSERT_TRUE(window.SaveScreenshot(shot));
  std::string why;
  EXPECT_TRUE(MatchesReference(shot, reference_dir / (name + ".png"), &why))
      << name << ": " << why << " (fresh picture kept at " << shot << ")";
}

}  // namespace ui_test
