/*
 * Encodes bytes as padded Base64 and decodes it in two ways. The strict decoder refuses anything
 * but canonical padding. The lenient group decoder checks only the length and where "=" sits. Both
 * decoders read characters through one lookup table built at compile time from the same alphabet
 * the encoder indexes, so encoding and decoding always agree on character order.
 */
#include "platform/text/base64.h"

#include <array>
#include <cstdint>

namespace platform::text {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0-63 for alphabet characters, 64 for '=', 255 for everything else.
constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 255;
  // Each alphabet character maps to its own index. The cast to unsigned char keeps the table index
  // within 0-255.
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  // Padding gets its own marker, 64, so decoders can tell it apart from data (0-63) and from
  // foreign characters (255).
  t['='] = 64;
  return t;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t i = 0;
  // Only whole 3-byte groups are handled here. For example, "Man" is 0x4D616E, which splits into
  // the 6-bit values 19, 22, 5 and 46 and gives "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // rest is 0, 1 or 2. One leftover byte gives two characters and "==". Two leftover bytes give
  // three characters and one "=", so "Ma" becomes "TWE=".
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint8_t c[4];
    for (int k = 0; k < 4; ++k) c[k] = kDecode[static_cast<unsigned char>(text[i + k])];
    const bool last = i + 4 == text.size();
    // The first two characters of a group must be data; a marker of 64 (padding) or 255 (foreign
    // character) in either place fails.
    if (c[0] > 63 || c[1] > 63) return std::nullopt;
    int bytes = 3;
    // "xx==" yields one byte and "xxx=" yields two. Padding is accepted only in the last group, so
    // "=" in the middle of the text fails.
    if (c[2] == 64) {
      if (!last || c[3] != 64) return std::nullopt;
      bytes = 1;
    } else if (c[3] == 64) {
      if (!last || c[2] > 63) return std::nullopt;
      bytes = 2;
    } else if (c[2] > 63 || c[3] > 63) {
      return std::nullopt;
    }
    // The & 63 masks turn a padding marker of 64 into 0, so padding adds no bits.
    const uint32_t v = (uint32_t{c[0]} << 18) | (uint32_t{c[1]} << 12) | (uint32_t{c[2] & 63u} << 6) | (c[3] & 63u);
    out.push_back(static_cast<char>(v >> 16));
    if (bytes > 1) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (bytes > 2) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

std::optional<std::string> Base64DecodeGroups(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const uint8_t c = kDecode[static_cast<unsigned char>(text[i + k])];
      // Foreign characters and "=" contribute zero bits instead of failing the decode.
      v = v << 6 | (c < 64 ? c : 0u);
    }
    // The byte count comes only from the raw characters. A third character "=" means one byte,
    // whatever the fourth character is.
    const int bytes = text[i + 2] == '=' ? 1 : text[i + 3] == '=' ? 2 : 3;
    out.push_back(static_cast<char>(v >> 16));
    if (bytes > 1) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (bytes > 2) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

}  // namespace platform::text
