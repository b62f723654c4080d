// The chunk walk of an LZMA2 stream: its chunk headers carry their sizes, so reading one small
// header per chunk finds where the dictionary is reset. The stream splits there into parts that
// decode independently.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/archive/pn7z/byte_source.h"
#include "platform/archive/pn7z/extract_error.h"

namespace pn7z {

struct Lzma2Part {
  uint64_t packed_offset = 0;    // in the file, at a chunk that resets the dictionary
  uint64_t packed_size = 0;      // its chunks, without the stream's end marker
  uint64_t unpacked_offset = 0;  // in the stream's output
  uint64_t unpacked_size = 0;
};

// Walks the stream of `packed_size` bytes at `offset` that must decode to `unpacked_size`
// bytes. Invalid control bytes, chunks past the stream, sizes that do not add up and a missing
// dictionary reset or properties fail it as damage.
MaybeError PlanLzma2(const ByteSource& source, uint64_t offset, uint64_t packed_size, uint64_t unpacked_size,
                     std::vector<Lzma2Part>* parts);

}  // namespace pn7z
