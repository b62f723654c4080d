// Colours of the layouts: 32-bit ARGB values.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ui {

// Parses "#RRGGBB" (opaque), "#AARRGGBB", bare "AARRGGBB"/"RRGGBB" and "0xAARRGGBB".
// A six-digit form is opaque; an eight-digit form keeps its alpha. nullopt when malformed.
std::optional<std::uint32_t> ParseColor(std::string_view text);

inline std::uint8_t ColorAlpha(std::uint32_t argb) { return static_cast<std::uint8_t>(argb >> 24); }
inline std::uint8_t ColorRed(std::uint32_t argb) { return static_cast<std::uint8_t>(argb >> 16); }
inline std::uint8_t ColorGreen(std::uint32_t argb) { return static_cast<std::uint8_t>(argb >> 8); }
inline std::uint8_t ColorBlue(std::uint32_t argb) { return static_cast<std::uint8_t>(argb); }

}  // namespace ui
