// The skin: a zip archive held in memory (layouts and images), members found without case.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ui {

// Copies the archive bytes and indexes its members. Replaces a skin loaded before.
// False (and no skin) when the bytes are empty or not a readable zip archive.
bool LoadSkinArchive(std::span<const std::uint8_t> zip_bytes);

// True while a skin archive is loaded.
bool HasSkinArchive();

// Member lookup: '\\' and '/' are the same, case does not matter, a leading "./" or '/' is
// ignored ("IMG\\Bkg_Main.png" finds "img/bkg_main.png").
bool SkinResourceExists(std::string_view name);
std::optional<std::string> ReadSkinResource(std::string_view name);

// Drops the loaded skin (tests).
void UnloadSkinArchive();

}  // namespace ui
