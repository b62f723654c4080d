#include "platform/clipboard/clipboard.h"

#include <SDL.h>

#include <atomic>
#include <optional>

#include "platform/dynlib/dynamic_library.h"

namespace platform::clipboard {
namespace {

// The window kit loads SDL at run time; the clipboard is there only while the kit has it loaded
// and its video running.
struct Sdl {
  decltype(&::SDL_WasInit) was_init = nullptr;
  decltype(&::SDL_SetClipboardText) set_text = nullptr;
  decltype(&::SDL_GetClipboardText) get_text = nullptr;
  decltype(&::SDL_GetError) get_error = nullptr;
  decltype(&::SDL_free) free = nullptr;
};

// The functions once SDL is loaded; nullptr before.
const Sdl* LoadedSdl() {
  static std::atomic<const Sdl*> found{nullptr};
  if (const Sdl* sdl = found.load(std::memory_order_acquire)) return sdl;
  const auto library = dynlib::DynamicLibrary::LoadSystem("libSDL2-2.0.so.0", /*only_if_loaded=*/true);
  if (!library.loaded()) return nullptr;
  const std::optional<Sdl> functions =
      library.Functions<Sdl>("libSDL2-2.0.so.0", {{&Sdl::was_init, "SDL_WasInit"},
                                                  {&Sdl::set_text, "SDL_SetClipboardText"},
                                                  {&Sdl::get_text, "SDL_GetClipboardText"},
                                                  {&Sdl::get_error, "SDL_GetError"},
                                                  {&Sdl::free, "SDL_free"}});
  if (!functions) return nullptr;
  auto* sdl = new Sdl(*functions);
  const Sdl* expected = nullptr;
  if (!found.compare_exchange_strong(expected, sdl, std::memory_order_acq_rel)) {
    delete sdl;
    return expected;
  }
  return sdl;
}

// SDL with its video running, or nullptr.
const Sdl* VideoSdl() {
  const Sdl* sdl = LoadedSdl();
  return sdl && sdl->was_init(SDL_INIT_VIDEO) != 0 ? sdl : nullptr;
}

}  // namespace

Failure SetText(std::string_view utf8, std::string* detail) {
  const Sdl* sdl = VideoSdl();
  if (!sdl) {
    if (detail) *detail = "video subsystem not initialised";
    return Failure::kNotOpen;
  }
  std::string text(utf8.substr(0, utf8.find('\0')));  // the text ends at its first NUL
  if (sdl->set_text(text.c_str()) != 0) {
    if (detail) *detail = sdl->get_error();
    return Failure::kSetFailed;
  }
  return Failure::kNone;
}

std::string GetText() {
  const Sdl* sdl = VideoSdl();
  if (!sdl) return {};
  char* text = sdl->get_text();
  if (!text) return {};
  std::string out(text);
  sdl->free(text);
  return out;
}

}  // namespace platform::clipboard
