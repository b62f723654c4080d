// Folders decoded in order from their start by one worker, as one part: a chain of liblzma
// filters (the branch converters, ARM64 among them, and Delta) over LZMA, LZMA2, Deflate64 (the
// tool's own), or (in an archive libarchive cannot read whole) Copy, Deflate or BZip2. The
// branch converters work on positions counted from the folder's start, so such a folder is not
// split.
#pragma once

#include <lzma.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/archive/pn7z/byte_source.h"
#include "platform/archive/pn7z/coder_methods.h"
#include "platform/archive/pn7z/extract_error.h"
#include "platform/archive/pn7z/sevenzip_reader.h"

namespace pn7z {

struct StreamCoding {
  enum class Codec { kLzma, kLzma2, kDeflate64, kCopy, kDeflate, kBzip2 };
  struct Filter {
    Method method = Method::kBcjX86;
    uint32_t start_offset = 0;    // branch converters
    uint32_t delta_distance = 1;  // Delta
  };
  Codec codec = Codec::kLzma2;
  std::vector<Filter> filters;      // the outermost first: the last to run when decoding
  std::vector<uint8_t> properties;  // of the LZMA or LZMA2 coder
  uint64_t codec_size = 0;          // the codec's output (the filters keep the size)
  // A method the libarchive path cannot read (ARM64, Deflate64).
  bool needs_own_decoder = false;
};

// Whether a coder of this method can be part of a stream folder.
bool StreamDecodes(Method method);

// How `folder` decodes as one stream; nullopt when it is not such a chain. Properties or sizes
// that do not fit the methods fail it with `error` set.
std::optional<StreamCoding> ClassifyStream(const sevenzip::Folder& folder, MaybeError* error);

// The decoder's own memory for a folder of `size` bytes (buffers not counted).
uint64_t StreamDecoderMemory(const StreamCoding& coding, uint64_t size);

struct StreamBuffers {
  uint8_t* in;
  size_t in_size;
  uint8_t* out;  // larger than 64 KiB
  size_t out_size;
};

// Decodes the folder's `packed_size` bytes at `offset`, which must give exactly `size` bytes,
// handing them to `write` in order. Stops early without an error once `stop` is set.
MaybeError DecodeStreamFolder(const StreamCoding& coding, const ByteSource& source, uint64_t offset,
                              uint64_t packed_size, uint64_t size, const lzma_allocator* allocator,
                              const StreamBuffers& buffers,
                              const std::function<MaybeError(const uint8_t*, size_t)>& write,
                              const std::atomic<bool>* stop);

}  // namespace pn7z
