/*
 * Builds random version-4 GUID texts. Each thread has its own engine, seeded once from the
 * system's random device.
 */
#include "src/common/base/guid.h"

#include <fmt/format.h>

#include <cstdint>
#include <random>

namespace base {

std::string NewGuidString() {
  thread_local std::mt19937_64 engine([] {
    std::random_device rd;  // the kernel's random source
    // The seed comes from eight 32-bit draws, so the 64-bit engine starts from more than a single
    // word of entropy.
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  uint64_t hi = engine(), lo = engine();
  uint32_t data1 = static_cast<uint32_t>(hi >> 32);
  uint16_t data2 = static_cast<uint16_t>(hi >> 16);
  // data3 takes the low 12 bits of hi and sets its top nibble to 4. data2 takes bits 16 to 31 of
  // hi, so the two fields do not overlap.
  uint16_t data3 = static_cast<uint16_t>((hi & 0x0FFF) | 0x4000);  // version 4
  uint8_t d4[8];
  // The bytes of lo go in most significant first, so d4[0] is the top byte of lo.
  for (int i = 0; i < 8; ++i) d4[i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  // The top two bits of d4[0] become binary 10, and the other six random bits are kept.
  d4[0] = static_cast<uint8_t>((d4[0] & 0x3F) | 0x80);  // RFC 4122 variant
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", data1,
                     data2, data3, d4[0], d4[1], d4[2], d4[3], d4[4], d4[5], d4[6], d4[7]);
}

}  // namespace base
