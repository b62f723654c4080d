#include "platform/clipboard/clipboard.h"

#include <SDL.h>

namespace platform::clipboard {

Failure SetText(std::string_view utf8, std::string* detail) {
  if (SDL_WasInit(SDL_INIT_VIDEO) == 0) {
    if (detail) *detail = "video subsystem not initialised";
    return Failure::kNotOpen;
  }
  std::string text(utf8.substr(0, utf8.find('\0')));  // the text ends at its first NUL
  if (SDL_SetClipboardText(text.c_str()) != 0) {
    if (detail) *detail = SDL_GetError();
    return Failure::kSetFailed;
  }
  return Failure::kNone;
}

std::string GetText() {
  if (SDL_WasInit(SDL_INIT_VIDEO) == 0) return {};
  char* text = SDL_GetClipboardText();
  if (!text) return {};
  std::string out(text);
  SDL_free(text);
  return out;
}

}  // namespace platform::clipboard
