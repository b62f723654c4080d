/*
 * Finds the dictionary resets of an LZMA2 stream by reading only the chunk headers. `pos` counts
 * packed bytes from the stream's start and `out` counts output bytes. Each reset chunk closes the
 * previous part where that chunk begins and opens a new one, and the last part is closed at the
 * final `pos`. A missing reset or missing properties, an oversized chunk or a wrong total fails
 * the whole walk.
 */
#include "platform/archive/pn7z/lzma2_plan.h"

#include <algorithm>

#include "platform/archive/pn7z/pn7z_api.h"

namespace pn7z {
namespace {

ExtractError Damaged(const char* what) { return {PN7Z_E_READ, std::string("archive damaged: LZMA2 stream ") + what}; }

// lc, lp and pb from an LZMA2 properties byte are valid when lc + lp <= 4 and pb <= 4.
bool ValidProperties(uint8_t b) {
  // b = lc + 9 * (lp + 5 * pb), so 225 values exist; 93 gives lc 3, lp 0, pb 2.
  if (b >= 9 * 5 * 5) return false;
  const unsigned lc = b % 9, lp = (b / 9) % 5;
  return lc + lp <= 4;
}

}  // namespace

MaybeError PlanLzma2(const ByteSource& source, uint64_t offset, uint64_t packed_size, uint64_t unpacked_size,
                     std::vector<Lzma2Part>* parts) {
  parts->clear();
  uint64_t pos = 0, out = 0;
  bool need_dictionary_reset = true, need_properties = true;
  // Packed size is measured in file offsets, so it is offset + end minus the part's stored file
  // offset.
  auto close_part = [&](uint64_t end) {
    if (!parts->empty()) {
      Lzma2Part& last = parts->back();
      last.packed_size = offset + end - last.packed_offset;
      last.unpacked_size = out - last.unpacked_offset;
    }
  };
  for (;;) {
    if (pos == packed_size) {
      // A stream may end without its end marker once it has all its bytes.
      if (out != unpacked_size) return Damaged("ends early");
      break;
    }
    uint8_t head[6] = {};
    // At most six header bytes, fewer near the stream's end, so the read never passes packed_size;
    // short headers are rejected below.
    const uint64_t avail = std::min<uint64_t>(sizeof(head), packed_size - pos);
    if (!source.ReadAt(offset + pos, head, static_cast<size_t>(avail))) return Damaged("cannot be read");
    const uint8_t control = head[0];
    if (control == 0x00) {
      if (out != unpacked_size) return Damaged("ends early");
      if (pos + 1 != packed_size) return Damaged("has bytes past its end");
      break;
    }
    if (out == unpacked_size) return Damaged("holds more than its folder");
    // 0x01 (uncompressed) and 0xE0 and up (LZMA) reset the dictionary; either way the next LZMA
    // chunk must bring properties, which 0xE0+ does at once.
    const bool reset = control == 0x01 || control >= 0xE0;
    if (reset) {
      need_properties = true;
    } else if (need_dictionary_reset) {
      return Damaged("starts without a dictionary reset");
    }
    uint64_t header, packed, unpacked;
    if (control >= 0x80) {
      header = control >= 0xC0 ? 6 : 5;
      if (avail < header) return Damaged("chunk header truncated");
      // 21-bit unpacked size plus one: control 0x80 with 0x00 0xFF gives 256; 0x01 0x00 as packed
      // bytes give 257.
      unpacked = ((static_cast<uint64_t>(control & 0x1F) << 16) | (head[1] << 8) | head[2]) + 1;
      packed = ((static_cast<uint64_t>(head[3]) << 8) | head[4]) + 1;
      if (control >= 0xC0) {
        if (!ValidProperties(head[5])) return Damaged("has invalid properties");
        need_properties = false;
      } else if (need_properties) {
        return Damaged("has a chunk without its properties");
      }
    } else if (control <= 0x02) {
      header = 3;
      if (avail < header) return Damaged("chunk header truncated");
      unpacked = packed = ((static_cast<uint64_t>(head[1]) << 8) | head[2]) + 1;
    } else {
      return Damaged("has an invalid control byte");
    }
    // Written as subtractions so that pos + header + packed cannot overflow.
    if (packed_size - pos < header || packed_size - pos - header < packed) return Damaged("has a chunk past its end");
    if (unpacked > unpacked_size - out) return Damaged("holds more than its folder");
    if (reset) {
      close_part(pos);
      parts->push_back({offset + pos, 0, out, 0});
    }
    need_dictionary_reset = false;
    pos += header + packed;
    out += unpacked;
  }
  // The end marker (when there is one) is not part of the last part's chunks.
  uint64_t end = pos;
  close_part(end);
  if (unpacked_size == 0) parts->clear();
  return std::nullopt;
}

}  // namespace pn7z
