/*
 * Loads SDL2, SDL2_ttf and SDL2_image at run time and fills the SdlImports table by looking up
 * every name of PN_SDL_IMPORTS across the three libraries. The whole result, table and error text,
 * is built once by TheLibraries on first use and kept for the process; LoadSdl reports a failure
 * to its caller, while Sdl ends the process on it.
 */
#include "platform/ui_kit/sdl_imports.h"

#include <cstdio>
#include <cstdlib>

#include "platform/dynlib/dynamic_library.h"

namespace ui::internal {
namespace {

// SDL2_ttf and SDL2_image load SDL2 as their own dependency: the three are one SDL.
constexpr const char* kLibraries[] = {"libSDL2-2.0.so.0", "libSDL2_ttf-2.0.so.0", "libSDL2_image-2.0.so.0"};

struct Loaded {
  SdlImports table;
  bool ok = false;
  std::string error;
};

Loaded LoadAll() {
  Loaded loaded;
  platform::dynlib::DynamicLibrary libraries[std::size(kLibraries)];
  for (std::size_t i = 0; i < std::size(kLibraries); ++i) {
    std::string error;
    libraries[i] = platform::dynlib::DynamicLibrary::LoadSystem(kLibraries[i], false, &error);
    if (!libraries[i].loaded()) {
      loaded.error = "cannot load " + std::string(kLibraries[i]) + ": " + error;
      return loaded;
    }
  }
  // Each name is searched in every library in order; only the first missing name is recorded, and
  // a missing function leaves its field null.
  auto find = [&](const char* name) -> void* {
    for (const auto& library : libraries)
      if (void* symbol = library.Symbol(name)) return symbol;
    if (loaded.error.empty()) loaded.error = std::string("no ") + name + " in the SDL libraries";
    return nullptr;
  };
// Each listed name becomes one assignment that casts the found symbol to that field's function
// type.
#define PN_SDL_IMPORT_FIND(name) loaded.table.name##_ = reinterpret_cast<decltype(loaded.table.name##_)>(find(#name));
  PN_SDL_IMPORTS(PN_SDL_IMPORT_FIND)
#undef PN_SDL_IMPORT_FIND
  loaded.ok = loaded.error.empty();
  return loaded;
}

const Loaded& TheLibraries() {
  // A function-local static is initialized once, and concurrent first callers wait for it; the
  // object is never deleted.
  static const Loaded* const loaded = new Loaded(LoadAll());
  return *loaded;
}

}  // namespace

bool LoadSdl(std::string* error) {
  const Loaded& loaded = TheLibraries();
  if (!loaded.ok && error) *error = loaded.error;
  return loaded.ok;
}

const SdlImports& Sdl() {
  const Loaded& loaded = TheLibraries();
  if (!loaded.ok) {
    std::fprintf(stderr, "window kit: %s\n", loaded.error.c_str());
    std::abort();
  }
  return loaded.table;
}

}  // namespace ui::internal
