// The x86 branch converter's decoder (BCJ): CALL and JMP targets stored as absolute addresses
// are turned back into relative ones. It keeps state from one buffer to the next, so it runs
// over a stream in order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pn7z {

class BcjX86Decoder {
 public:
  // Converts `data` holding the stream's bytes from position `position()` on. Returns how many
  // bytes are final; the rest (at most 4) must be given again at the start of the next call.
  // The stream's last bytes that never become final stay as they are.
  size_t Convert(uint8_t* data, size_t size);
  uint32_t position() const { return position_; }

 private:
  uint32_t position_ = 0;       // stream position of data[0], modulo 2^32
  uint32_t prev_mask_ = 0;      // which of the last bytes were E8/E9 not converted
  uint32_t prev_position_ = static_cast<uint32_t>(-5);
};

}  // namespace pn7z
