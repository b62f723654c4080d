/*
 * Reverses the x86 branch filter in place. An E8 or E9 opcode whose four-byte little-endian
 * operand has a top byte of 00 or FF is converted unless the mask of recent unconverted opcodes
 * rules it out. The stored absolute address becomes relative again by subtracting the position
 * just after the instruction. The stream position, that mask and the position of the last opcode
 * carry over between calls, so an opcode near the end of one buffer is judged as it would be in
 * one continuous pass.
 */
#include "platform/archive/pn7z/bcj_x86.h"

namespace pn7z {
namespace {

// The most significant byte of a plausible near target: all zeros or all ones.
inline bool NearByte(uint8_t b) { return b == 0x00 || b == 0xFF; }

constexpr bool kMaskAllowed[8] = {true, true, true, false, true, false, false, false};
constexpr uint32_t kMaskBit[8] = {0, 1, 2, 2, 3, 3, 3, 3};

}  // namespace

size_t BcjX86Decoder::Convert(uint8_t* data, size_t size) {
  // Fewer than 5 bytes cannot hold an opcode and its operand, so none is final and the caller
  // gives them again.
  if (size < 5) return 0;
  const uint32_t now = position_;
  uint32_t prev_mask = prev_mask_;
  uint32_t prev_pos = prev_position_;
  // An opcode more than 5 bytes back no longer affects the mask, so the remembered position is
  // clamped.
  if (now - prev_pos > 5) prev_pos = now - 5;
  const size_t limit = size - 5;
  size_t i = 0;
  while (i <= limit) {
    uint8_t b = data[i];
    if (b != 0xE8 && b != 0xE9) {
      ++i;
      continue;
    }
    const uint32_t here = now + static_cast<uint32_t>(i);
    const uint32_t distance = here - prev_pos;
    prev_pos = here;
    // The mask is aged by one shift per byte since the last opcode; a gap of more than 5 bytes
    // clears it.
    if (distance > 5) {
      prev_mask = 0;
    } else {
      for (uint32_t k = 0; k < distance; ++k) {
        prev_mask &= 0x77;
        prev_mask <<= 1;
      }
    }
    b = data[i + 4];
    if (NearByte(b) && kMaskAllowed[(prev_mask >> 1) & 0x7] && (prev_mask >> 1) < 0x10) {
      uint32_t src = static_cast<uint32_t>(b) << 24 | static_cast<uint32_t>(data[i + 3]) << 16 |
                     static_cast<uint32_t>(data[i + 2]) << 8 | data[i + 1];
      uint32_t dest;
      for (;;) {
        // Subtracting the address after the 5-byte instruction turns the absolute value back into
        // a relative one. E.g. here = 0x100 and stored value 0x1005 give 0x1005 - 0x105 = 0xF00.
        dest = src - (here + 5);
        if (prev_mask == 0) break;
        const uint32_t bit = kMaskBit[prev_mask >> 1];
        b = static_cast<uint8_t>(dest >> (24 - bit * 8));
        if (!NearByte(b)) break;
        src = dest ^ ((1u << (32 - bit * 8)) - 1);
      }
      // The top byte is rebuilt from bit 24: 00 when the bit is clear, FF when it is set.
      data[i + 4] = static_cast<uint8_t>(~(((dest >> 24) & 1) - 1));
      data[i + 3] = static_cast<uint8_t>(dest >> 16);
      data[i + 2] = static_cast<uint8_t>(dest >> 8);
      data[i + 1] = static_cast<uint8_t>(dest);
      // Skips the operand, so its bytes are never mistaken for opcodes.
      i += 5;
      prev_mask = 0;
    } else {
      ++i;
      prev_mask |= 1;
      if (NearByte(b)) prev_mask |= 0x10;
    }
  }
  prev_mask_ = prev_mask;
  prev_position_ = prev_pos;
  // The next call must begin at data[i], so the position advances only over the final bytes.
  position_ = now + static_cast<uint32_t>(i);
  return i;
}

}  // namespace pn7z
