/*
 * Builds test data in memory. MakeZip writes a zip of name-to-bytes members with libarchive, and
 * MakePng encodes a one-colour ARGB surface as PNG with SDL_image. Layout tests load the zip as a
 * skin and write the PNG bytes as picture files.
 */
#include "tests/platform/ui_kit/test_skin.h"

#include <SDL.h>
#include <SDL_image.h>
#include <archive.h>
#include <archive_entry.h>

#include <vector>

namespace ui_test {

std::string MakeZip(const std::map<std::string, std::string>& members) {
  std::vector<char> buffer(1 << 22);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // used receives the number of bytes written so far, which becomes the length of the returned
  // string; the buffer holds 4 MiB (1 << 22).
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& [name, bytes] : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    archive_write_header(a, e);
    archive_write_data(a, bytes.data(), bytes.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

std::string MakePng(int w, int h, unsigned argb) {
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888);
  SDL_FillRect(s, nullptr, argb);
  std::vector<char> out(1 << 20);
  SDL_RWops* rw = SDL_RWFromMem(out.data(), static_cast<int>(out.size()));
  IMG_SavePNG_RW(s, rw, 0);
  // The stream position after the save is the PNG's length within the 1 MiB buffer.
  size_t size = static_cast<size_t>(SDL_RWtell(rw));
  SDL_RWclose(rw);
  SDL_FreeSurface(s);
  return std::string(out.data(), size);
}

}  // namespace ui_test
