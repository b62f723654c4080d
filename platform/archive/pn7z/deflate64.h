// The Deflate64 decoder: Deflate (RFC 1951) with a 64 KiB window, length code 285 carrying 16
// extra bits over a base of 3, and distance codes 30 and 31 (bases 32769 and 49153, 14 extra
// bits each). It decodes a whole stream in one call, reading the packed bytes in order and
// handing the output on in order; every read, code and distance is checked.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/archive/pn7z/byte_source.h"
#include "platform/archive/pn7z/extract_error.h"

namespace pn7z {

constexpr size_t kDeflate64Window = 64 << 10;
// The decoder's own memory (its four code tables), its buffers not counted.
constexpr uint64_t kDeflate64Memory = 4 * (64 << 10) + (4 << 10);

struct Deflate64Buffers {
  uint8_t* in;  // for reading the packed bytes
  size_t in_size;
  uint8_t* out;  // the window and the output not yet handed on; larger than kDeflate64Window
  size_t out_size;
};

// Decodes the `packed_size` bytes at `offset` of `source`, which must give exactly
// `unpacked_size` bytes, through `write`. Stops early (without an error) once `stop` is set.
// Damage (a bad block type or code, a distance before the start, a stream that ends early or
// decodes to more) fails as "archive damaged: Deflate64 ...".
MaybeError InflateDeflate64(const ByteSource& source, uint64_t offset, uint64_t packed_size, uint64_t unpacked_size,
                            const Deflate64Buffers& buffers,
                            const std::function<MaybeError(const uint8_t*, size_t)>& write,
                            const std::atomic<bool>* stop);

}  // namespace pn7z
