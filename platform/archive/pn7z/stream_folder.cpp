/*
 * Decodes a 7z folder whose coders form one chain, from a single pack stream through one codec and
 * any branch or Delta filters, and streams its output to a `write` callback. ClassifyStream turns
 * a parsed Folder into a StreamCoding by walking bind pairs from the folder's output back to its
 * packed input. StreamDecoderMemory estimates the memory that coding needs, and DecodeStreamFolder
 * runs it. LZMA and LZMA2 run with their filters in one liblzma raw decoder. Copy, Deflate, BZip2
 * and Deflate64 run on their own, and when filters are present their output passes through
 * FilterStage. Every path rejects output past `size` or short of it, and a set stop flag ends
 * decoding with no error.
 */
#include "platform/archive/pn7z/stream_folder.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/archive/pn7z/deflate64.h"
#include "platform/archive/pn7z/pn7z_api.h"

namespace pn7z {
namespace {

// Every structural or data failure in this file is reported as PN7Z_E_READ with this prefix.
ExtractError Damaged(const std::string& what) { return {PN7Z_E_READ, "archive damaged: " + what}; }

// Little-endian value of the first four bytes. Each caller has already checked that at least four
// bytes are present.
uint32_t Le32(const std::vector<uint8_t>& p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Only branch converters and Delta map to a liblzma filter. Codecs and unknown methods give
// LZMA_VLI_UNKNOWN, which StreamDecodes and ClassifyStream treat as "not a filter".
lzma_vli FilterId(Method m) {
  switch (m) {
    case Method::kBcjX86: return LZMA_FILTER_X86;
    case Method::kPpc: return LZMA_FILTER_POWERPC;
    case Method::kIa64: return LZMA_FILTER_IA64;
    case Method::kArm: return LZMA_FILTER_ARM;
    case Method::kArmThumb: return LZMA_FILTER_ARMTHUMB;
    case Method::kSparc: return LZMA_FILTER_SPARC;
    case Method::kArm64: return LZMA_FILTER_ARM64;
    case Method::kDelta: return LZMA_FILTER_DELTA;
    default: return LZMA_VLI_UNKNOWN;
  }
}

// The liblzma chain of a coding, with the options it points to.
struct Chain {
  // The filters sit in slots 0..n-1, the codec in slot n and the terminator in slot n+1. Each
  // filter slot points into bcj or delta at the same index, so the pointers are only valid while
  // this Chain lives.
  lzma_filter filters[LZMA_FILTERS_MAX + 1];
  lzma_options_bcj bcj[LZMA_FILTERS_MAX];
  lzma_options_delta delta[LZMA_FILTERS_MAX];
  lzma_options_lzma lzma;
};

// False when the LZMA properties are outside what the decoder takes.
bool MakeChain(const StreamCoding& coding, uint64_t size, Chain* chain) {
  // The count of filters, which is also the codec's slot. ClassifyStream keeps it below
  // LZMA_FILTERS_MAX, so n+1 stays inside `filters`.
  size_t n = 0;
  for (const auto& f : coding.filters) {
    chain->filters[n].id = FilterId(f.method);
    if (f.method == Method::kDelta) {
      chain->delta[n] = lzma_options_delta{};
      chain->delta[n].type = LZMA_DELTA_TYPE_BYTE;
      chain->delta[n].dist = f.delta_distance;
      chain->filters[n].options = &chain->delta[n];
    } else {
      chain->bcj[n] = lzma_options_bcj{};
      chain->bcj[n].start_offset = f.start_offset;
      chain->filters[n].options = &chain->bcj[n];
    }
    ++n;
  }
  lzma_options_lzma& o = chain->lzma;
  // Preset 0 gives every field a defined value before the fields below are set.
  lzma_lzma_preset(&o, 0);
  const std::vector<uint8_t>& p = coding.properties;
  uint64_t dictionary;
  if (coding.codec == StreamCoding::Codec::kLzma2) {
    const uint8_t b = p[0];
    // LZMA2 dictionary byte. 40 means 4 GiB - 1, otherwise the value is (2 | b&1) << (b/2 + 11).
    // Examples: b=0 gives 2<<11 = 4096, b=1 gives 3<<11 = 6144, b=18 gives 2<<20 = 2 MiB.
    dictionary = b == 40 ? 0xFFFFFFFFull : static_cast<uint64_t>(2 | (b & 1)) << (b / 2 + 11);
    chain->filters[n].id = LZMA_FILTER_LZMA2;
  } else {
    // The LZMA properties byte is (pb*5 + lp)*9 + lc. For example, 0x5D = 93 gives lc = 3, lp =
    // 10%5 = 0 and pb = 93/45 = 2.
    o.lc = p[0] % 9;
    o.lp = (p[0] / 9) % 5;
    o.pb = p[0] / 45;
    if (o.lc + o.lp > LZMA_LCLP_MAX) return false;
    // The dictionary size is the four bytes after the properties byte.
    dictionary = Le32(std::vector<uint8_t>(p.begin() + 1, p.end()));
    // LZMA1EXT is given the codec's known output size and also accepts an end marker, so the
    // stream may end either way.
    o.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    o.ext_size_low = static_cast<uint32_t>(coding.codec_size);
    o.ext_size_high = static_cast<uint32_t>(coding.codec_size >> 32);
    chain->filters[n].id = LZMA_FILTER_LZMA1EXT;
  }
  // No dictionary larger than the output is ever needed.
  dictionary = std::min(dictionary, size);
  // Small folders (or size 0) would give a dictionary below liblzma's minimum, so it is raised to
  // that minimum. Every dictionary computed above fits in 32 bits.
  o.dict_size = static_cast<uint32_t>(std::max<uint64_t>(dictionary, LZMA_DICT_SIZE_MIN));
  chain->filters[n].options = &o;
  chain->filters[n + 1] = {LZMA_VLI_UNKNOWN, nullptr};
  return true;
}

// Reads the pack stream in chunks of buffers.in_size and passes each output buffer to `write`.
// LZMA_FINISH is sent once all packed bytes have been read and consumed.
MaybeError DecodeLzmaChain(const StreamCoding& coding, const ByteSource& source, uint64_t offset, uint64_t packed_size,
                           uint64_t size, const lzma_allocator* allocator, const StreamBuffers& buffers,
                           const std::function<MaybeError(const uint8_t*, size_t)>& write,
                           const std::atomic<bool>* stop) {
  const char* name = coding.codec == StreamCoding::Codec::kLzma2 ? "LZMA2" : "LZMA";
  Chain chain;
  if (!MakeChain(coding, size, &chain)) return Damaged(std::string("bad ") + name + " properties");
  lzma_stream stream = LZMA_STREAM_INIT;
  stream.allocator = allocator;
  const ExtractError out_of_memory{PN7Z_E_READ, std::string("out of memory for an ") + name + " decoder"};
  const lzma_ret started = lzma_raw_decoder(&stream, chain.filters);
  if (started == LZMA_MEM_ERROR) return out_of_memory;
  if (started != LZMA_OK) return Damaged(std::string("bad filter or ") + name + " properties");
  // Once the decoder has started, lzma_end runs on every return that follows.
  struct End {
    lzma_stream* s;
    ~End() { lzma_end(s); }
  } end{&stream};

  uint64_t read = 0;
  for (;;) {
    // The buffer is refilled only after liblzma has consumed the previous chunk, because next_in
    // points into it.
    if (stream.avail_in == 0 && read < packed_size) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(buffers.in_size, packed_size - read));
      if (!source.ReadAt(offset + read, buffers.in, n)) return Damaged("packed data cannot be read");
      stream.next_in = buffers.in;
      stream.avail_in = n;
      read += n;
    }
    const lzma_action action = read == packed_size && stream.avail_in == 0 ? LZMA_FINISH : LZMA_RUN;
    stream.next_out = buffers.out;
    stream.avail_out = buffers.out_size;
    const lzma_ret ret = lzma_code(&stream, action);
    const size_t produced = buffers.out_size - stream.avail_out;
    if (produced > 0) {
      // The whole buffer is rejected, so `write` never receives a byte past the folder's size.
      if (stream.total_out > size) return Damaged(std::string(name) + " data decodes to more than its folder");
      if (auto e = write(buffers.out, produced)) return e;
    }
    // This check comes after the write, so the bytes from the call that reached the end are still
    // delivered.
    if (ret == LZMA_STREAM_END) break;
    if (ret == LZMA_MEM_ERROR) return out_of_memory;
    // With input exhausted and FINISH given, liblzma returns LZMA_BUF_ERROR when it cannot make
    // progress, which means the packed data was cut short.
    if (ret == LZMA_BUF_ERROR) return Damaged(std::string(name) + " data ends early");
    if (ret != LZMA_OK) return Damaged(std::string(name) + " data");
    // A stop returns no error, just as a finish does.
    if (stop && stop->load(std::memory_order_relaxed)) return std::nullopt;
  }
  // An LZMA2 stream can reach its end marker before producing `size` bytes.
  if (stream.total_out != size) return Damaged(std::string(name) + " data ends early");
  return std::nullopt;
}

// The filters of a coding over bytes another decoder made. liblzma runs filters only in front of
// LZMA or LZMA2, so the bytes go in as uncompressed LZMA2 chunks (a 3-byte header each).
class FilterStage {
 public:
  // `write` is held by reference, so it must outlive the stage. The output buffer is 256 KiB.
  FilterStage(uint64_t size, const std::function<MaybeError(const uint8_t*, size_t)>& write)
      : size_(size), write_(write), out_(kFilterOutput) {}
  ~FilterStage() { lzma_end(&stream_); }
  // The object owns the liblzma stream state, and a copy would end it twice.
  FilterStage(const FilterStage&) = delete;
  FilterStage& operator=(const FilterStage&) = delete;

  MaybeError Start(const StreamCoding& coding, const lzma_allocator* allocator) {
    Chain chain;
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_options_lzma lzma2;
    // Fails when the filters would leave no slot for the LZMA2 entry and the terminator.
    if (!MakeFilters(coding, &chain, filters, &lzma2)) return Damaged("too many filters");
    stream_.allocator = allocator;
    const lzma_ret started = lzma_raw_decoder(&stream_, filters);
    if (started == LZMA_MEM_ERROR) return ExtractError{PN7Z_E_READ, "out of memory for a filter"};
    if (started != LZMA_OK) return Damaged("bad filter properties");
    return std::nullopt;
  }

  // LZMA2 uncompressed chunks hold at most 64 KiB. The header is a control byte (0x01 resets the
  // dictionary on the first chunk, 0x02 does not on later ones) followed by the size minus 1 as
  // 16-bit big-endian. For example, 300 bytes after the first chunk give the header 02 01 2B.
  MaybeError Put(const uint8_t* data, size_t size) {
    while (size > 0) {
      const size_t n = std::min<size_t>(size, 1 << 16);
      const uint8_t header[3] = {static_cast<uint8_t>(first_ ? 0x01 : 0x02), static_cast<uint8_t>((n - 1) >> 8),
                                 static_cast<uint8_t>(n - 1)};
      first_ = false;
      // Feed drains the decoder before it returns, so the header and the data need not be joined
      // into one buffer.
      if (auto e = Feed(header, sizeof(header), LZMA_RUN)) return e;
      if (auto e = Feed(data, n, LZMA_RUN)) return e;
      data += n;
      size -= n;
    }
    return std::nullopt;
  }

  // The end marker: the filters hand on what they held back.
  MaybeError Finish() {
    // 0x00 is LZMA2's end-of-stream control byte. With LZMA_FINISH, the branch filters release the
    // trailing bytes they had held back.
    static const uint8_t kEnd = 0x00;
    if (auto e = Feed(&kEnd, 1, LZMA_FINISH)) return e;
    if (stream_.total_out != size_) return Damaged("filtered data ends early");
    return std::nullopt;
  }

 private:
  static constexpr size_t kFilterOutput = 256 << 10;

  // The filters of `coding` followed by an LZMA2 decoder with the smallest dictionary.
  static bool MakeFilters(const StreamCoding& coding, Chain* chain, lzma_filter* filters, lzma_options_lzma* lzma2) {
    // n filters plus LZMA2 plus the terminator must fit in LZMA_FILTERS_MAX + 1 slots.
    if (coding.filters.size() >= LZMA_FILTERS_MAX) return false;
    // MakeChain builds the filter options. Properties {0} and size 0 make the LZMA2 dictionary the
    // minimum, which is enough for uncompressed chunks.
    StreamCoding only = coding;
    only.codec = StreamCoding::Codec::kLzma2;
    only.properties = {0};
    if (!MakeChain(only, 0, chain)) return false;
    const size_t n = coding.filters.size();
    // The copied entries still point into *chain. The LZMA2 options are copied into the caller's
    // `lzma2`, and slot n points there.
    std::copy(chain->filters, chain->filters + n, filters);
    *lzma2 = chain->lzma;
    filters[n] = {LZMA_FILTER_LZMA2, lzma2};
    filters[n + 1] = {LZMA_VLI_UNKNOWN, nullptr};
    return true;
  }

  // In RUN mode this returns once the input is consumed and a call left room in the output buffer,
  // which means nothing is still pending. In FINISH mode it loops until LZMA_STREAM_END or an
  // error.
  MaybeError Feed(const uint8_t* data, size_t size, lzma_action action) {
    stream_.next_in = data;
    stream_.avail_in = size;
    for (;;) {
      stream_.next_out = out_.data();
      stream_.avail_out = out_.size();
      const lzma_ret ret = lzma_code(&stream_, action);
      const size_t produced = out_.size() - stream_.avail_out;
      if (produced > 0) {
        // The whole buffer is rejected, so `write_` never receives a byte past size_.
        if (stream_.total_out > size_) return Damaged("filtered data is longer than its folder");
        if (auto e = write_(out_.data(), produced)) return e;
      }
      if (ret == LZMA_STREAM_END) return std::nullopt;
      if (ret != LZMA_OK) return Damaged("filtered data");
      if (action == LZMA_RUN && stream_.avail_in == 0 && stream_.avail_out > 0) return std::nullopt;
    }
  }

  // size_ is the exact number of bytes the filters must produce. first_ marks that the next chunk
  // must reset the dictionary.
  const uint64_t size_;
  const std::function<MaybeError(const uint8_t*, size_t)>& write_;
  std::vector<uint8_t> out_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool first_ = true;
};

// Copy, Deflate (zlib) and BZip2 (libbz2, streams one after the other) into `write`.
MaybeError DecodeBytes(StreamCoding::Codec codec, const ByteSource& source, uint64_t offset, uint64_t packed_size,
                       uint64_t size, const StreamBuffers& buffers,
                       const std::function<MaybeError(const uint8_t*, size_t)>& write, const std::atomic<bool>* stop) {
  using Codec = StreamCoding::Codec;
  const char* name = codec == Codec::kCopy ? "stored" : codec == Codec::kDeflate ? "Deflate" : "BZip2";
  // Copy output is the packed bytes themselves, so the two sizes must be equal.
  if (codec == Codec::kCopy && packed_size != size) return Damaged("stored data does not have its folder's size");
  z_stream zlib{};
  bz_stream bzip2{};
  bool started = false;
  // The guard ends only a decoder that is currently started. `started` is shared with `start`,
  // which the BZip2 restart also uses.
  struct End {
    Codec codec;
    z_stream* zlib;
    bz_stream* bzip2;
    bool* started;
    ~End() {
      if (!*started) return;
      if (codec == Codec::kDeflate) inflateEnd(zlib);
      if (codec == Codec::kBzip2) BZ2_bzDecompressEnd(bzip2);
    }
  } end{codec, &zlib, &bzip2, &started};
  auto start = [&]() -> bool {
    // Window bits of -15 select raw Deflate, with no zlib header and a 32 KiB window.
    if (codec == Codec::kDeflate) started = inflateInit2(&zlib, -15) == Z_OK;
    // Zero verbosity, and no small-memory mode.
    if (codec == Codec::kBzip2) started = BZ2_bzDecompressInit(&bzip2, 0, 0) == BZ_OK;
    return started;
  };
  if (codec != Codec::kCopy && !start()) return ExtractError{PN7Z_E_READ, std::string("cannot start a ") + name + " decoder"};

  uint64_t read = 0, total = 0;
  const uint8_t* in = nullptr;
  size_t avail = 0;
  bool ended = false;
  while (!ended) {
    if (avail == 0) {
      // Input is exhausted and nothing is left buffered. Whether the output is complete is judged
      // by the size check after the loop.
      if (read == packed_size) break;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(buffers.in_size, packed_size - read));
      if (!source.ReadAt(offset + read, buffers.in, n)) return Damaged("packed data cannot be read");
      in = buffers.in;
      avail = n;
      read += n;
    }
    size_t produced = 0;
    if (codec == Codec::kCopy) {
      produced = std::min(avail, buffers.out_size);
      std::memcpy(buffers.out, in, produced);
      in += produced;
      avail -= produced;
    } else if (codec == Codec::kDeflate) {
      zlib.next_in = const_cast<Bytef*>(in);
      // The lengths are capped at 1 GiB so they fit zlib's uInt.
      zlib.avail_in = static_cast<uInt>(std::min<size_t>(avail, 1u << 30));
      zlib.next_out = buffers.out;
      zlib.avail_out = static_cast<uInt>(std::min<size_t>(buffers.out_size, 1u << 30));
      const uInt given = zlib.avail_in, room = zlib.avail_out;
      const int ret = inflate(&zlib, Z_NO_FLUSH);
      if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) return Damaged("Deflate data");
      in += given - zlib.avail_in;
      avail -= given - zlib.avail_in;
      produced = room - zlib.avail_out;
      ended = ret == Z_STREAM_END;
      // Z_BUF_ERROR alone only means "no progress this call". With nothing consumed and nothing
      // produced, the data cannot go on.
      if (ret == Z_BUF_ERROR && produced == 0 && given == zlib.avail_in) return Damaged("Deflate data");
    } else {
      bzip2.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(in));
      bzip2.avail_in = static_cast<unsigned>(std::min<size_t>(avail, 1u << 30));
      bzip2.next_out = reinterpret_cast<char*>(buffers.out);
      bzip2.avail_out = static_cast<unsigned>(std::min<size_t>(buffers.out_size, 1u << 30));
      const unsigned given = bzip2.avail_in, room = bzip2.avail_out;
      const int ret = BZ2_bzDecompress(&bzip2);
      if (ret != BZ_OK && ret != BZ_STREAM_END) return Damaged("BZip2 data");
      in += given - bzip2.avail_in;
      avail -= given - bzip2.avail_in;
      produced = room - bzip2.avail_out;
      // Concatenated bzip2 streams are decoded in turn. Decoding stops once the output reaches
      // `size` or a new decoder cannot start. Trailing input that is not a stream then fails at
      // BZ2_bzDecompress.
      if (ret == BZ_STREAM_END) {
        // Another stream may follow.
        BZ2_bzDecompressEnd(&bzip2);
        started = false;
        bzip2 = bz_stream{};
        if (total + produced == size || !start()) ended = true;
      } else if (produced == 0 && given == bzip2.avail_in) {
        return Damaged("BZip2 data");
      }
    }
    if (produced > 0) {
      // This is compared against the remaining room rather than as total + produced, so the sum
      // cannot overflow.
      if (produced > size - total) return Damaged(std::string(name) + " data decodes to more than its folder");
      total += produced;
      if (auto e = write(buffers.out, produced)) return e;
    }
    if (stop && stop->load(std::memory_order_relaxed)) return std::nullopt;
  }
  // Reached both when the stream ends and when the input runs out.
  if (total != size) return Damaged(std::string(name) + " data ends early");
  return std::nullopt;
}

}  // namespace

// True for the codecs handled here and for every method FilterId maps to a filter.
bool StreamDecodes(Method method) {
  switch (method) {
    case Method::kLzma:
    case Method::kLzma2:
    case Method::kDeflate64:
    case Method::kCopy:
    case Method::kDeflate:
    case Method::kBzip2:
      return true;
    default:
      return FilterId(method) != LZMA_VLI_UNKNOWN;
  }
}

// Returns nullopt with *error untouched when the folder is not a single chain or uses an unhandled
// method. It sets *error only when a handled method has bad properties. Because each coder has one
// input and one output, stream indexes equal coder indexes.
std::optional<StreamCoding> ClassifyStream(const sevenzip::Folder& f, MaybeError* error) {
  // One pack stream, and at most LZMA_FILTERS_MAX coders, so the filters and the codec fit in a
  // Chain.
  if (f.packed_inputs.size() != 1 || f.coders.size() > LZMA_FILTERS_MAX) return std::nullopt;
  for (const auto& c : f.coders) {
    if (c.in_streams != 1 || c.out_streams != 1) return std::nullopt;
  }
  // With simple coders, coder i has input i and output i: walk from the folder's output to its
  // packed input.
  std::vector<uint32_t> order;
  // Example: coders [BCJ, LZMA], a bind pair taking coder 0's input from coder 1's output, packed
  // input 1 and main output 0. The walk gives order [0, 1], and order.back() is LZMA.
  uint32_t at = f.main_output;
  for (;;) {
    order.push_back(at);
    if (f.packed_inputs[0] == at) break;
    auto bind = std::find_if(f.bind_pairs.begin(), f.bind_pairs.end(),
                             [&](const sevenzip::BindPair& b) { return b.in_index == at; });
    // Bounding the walk by the coder count stops a cycle of bind pairs.
    if (bind == f.bind_pairs.end() || order.size() >= f.coders.size()) return std::nullopt;
    at = bind->out_index;
  }
  // Every coder must lie on the path from the packed input to the folder's output.
  if (order.size() != f.coders.size()) return std::nullopt;

  StreamCoding coding;
  const sevenzip::Coder& inner = f.coders[order.back()];
  switch (MethodOf(inner.id)) {
    case Method::kLzma:
      coding.codec = StreamCoding::Codec::kLzma;
      // Five bytes, and a first byte below 9*5*5 = 225, so pb is at most 4.
      if (inner.properties.size() != 5 || inner.properties[0] >= 9 * 5 * 5) {
        *error = Damaged("bad LZMA properties");
        return std::nullopt;
      }
      break;
    case Method::kLzma2:
      coding.codec = StreamCoding::Codec::kLzma2;
      if (inner.properties.size() != 1 || inner.properties[0] > 40) {
        *error = Damaged("bad LZMA2 properties");
        return std::nullopt;
      }
      break;
    case Method::kDeflate64:
      coding.codec = StreamCoding::Codec::kDeflate64;
      coding.needs_own_decoder = true;
      break;
    case Method::kCopy:
      coding.codec = StreamCoding::Codec::kCopy;
      break;
    case Method::kDeflate:
      coding.codec = StreamCoding::Codec::kDeflate;
      break;
    case Method::kBzip2:
      coding.codec = StreamCoding::Codec::kBzip2;
      break;
    default:
      return std::nullopt;
  }
  coding.properties = inner.properties;
  // The codec's own output size, which LZMA1EXT is told.
  coding.codec_size = f.unpack_sizes[order.back()];
  // order[0] is the coder nearest the folder's output, which is also liblzma's first filter.
  for (size_t i = 0; i + 1 < order.size(); ++i) {
    const sevenzip::Coder& c = f.coders[order[i]];
    StreamCoding::Filter filter;
    filter.method = MethodOf(c.id);
    if (FilterId(filter.method) == LZMA_VLI_UNKNOWN) return std::nullopt;
    if (filter.method == Method::kDelta) {
      if (c.properties.size() != 1) {
        *error = Damaged("bad Delta properties");
        return std::nullopt;
      }
      // The stored byte is the distance minus 1, so 0 means 1 and 255 means 256.
      filter.delta_distance = c.properties[0] + 1u;
    } else if (c.properties.size() == 4) {
      filter.start_offset = Le32(c.properties);
    } else if (!c.properties.empty()) {
      *error = Damaged("bad " + MethodName(c.id) + " properties");
      return std::nullopt;
    }
    // Filters keep the length of their data, so every filter must report the codec's output size.
    if (f.unpack_sizes[order[i]] != coding.codec_size) {
      *error = Damaged("filter sizes differ");
      return std::nullopt;
    }
    coding.needs_own_decoder |= filter.method == Method::kArm64;
    coding.filters.push_back(filter);
  }
  return coding;
}

// Returns 0 when the LZMA properties are out of range or liblzma gives no estimate.
uint64_t StreamDecoderMemory(const StreamCoding& coding, uint64_t size) {
  using Codec = StreamCoding::Codec;
  if (coding.codec == Codec::kLzma || coding.codec == Codec::kLzma2) {
    Chain chain;
    if (!MakeChain(coding, size, &chain)) return 0;
    const uint64_t memory = lzma_raw_decoder_memusage(chain.filters);
    return memory == UINT64_MAX ? 0 : memory;
  }
  // zlib's inflater and window; bzip2's decoder for its largest blocks.
  uint64_t memory = coding.codec == Codec::kDeflate64 ? kDeflate64Memory
                    : coding.codec == Codec::kDeflate ? (48 << 10)
                    : coding.codec == Codec::kBzip2   ? (3700 << 10)
                                                      : 0;
  if (!coding.filters.empty()) {
    StreamCoding filters = coding;
    filters.codec = Codec::kLzma2;
    filters.properties = {0};
    // The FilterStage cost: an LZMA2 decoder with the minimum dictionary, plus its 256 KiB output
    // buffer.
    memory += StreamDecoderMemory(filters, 0) + (256 << 10);
  }
  return memory;
}

MaybeError DecodeStreamFolder(const StreamCoding& coding, const ByteSource& source, uint64_t offset,
                              uint64_t packed_size, uint64_t size, const lzma_allocator* allocator,
                              const StreamBuffers& buffers,
                              const std::function<MaybeError(const uint8_t*, size_t)>& write,
                              const std::atomic<bool>* stop) {
  using Codec = StreamCoding::Codec;
  if (coding.codec == Codec::kLzma || coding.codec == Codec::kLzma2) {
    return DecodeLzmaChain(coding, source, offset, packed_size, size, allocator, buffers, write, stop);
  }
  // `filters` lives in this frame, so `put` can capture it by reference.
  std::optional<FilterStage> filters;
  std::function<MaybeError(const uint8_t*, size_t)> put;
  if (!coding.filters.empty()) {
    filters.emplace(size, write);
    if (auto e = filters->Start(coding, allocator)) return e;
    put = [&filters](const uint8_t* data, size_t n) { return filters->Put(data, n); };
  }
  const auto& sink = filters ? put : write;
  MaybeError e;
  if (coding.codec == Codec::kDeflate64) {
    const Deflate64Buffers deflate{buffers.in, buffers.in_size, buffers.out, buffers.out_size};
    e = InflateDeflate64(source, offset, packed_size, size, deflate, sink, stop);
  } else {
    e = DecodeBytes(coding.codec, source, offset, packed_size, size, buffers, sink, stop);
  }
  if (e) return e;
  // After a stop, Finish is skipped because the short output would otherwise be reported as
  // damage.
  if (!filters || (stop && stop->load(std::memory_order_relaxed))) return std::nullopt;
  return filters->Finish();
}

}  // namespace pn7z
