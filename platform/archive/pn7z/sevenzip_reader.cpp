// The header is parsed from a byte span by a cursor that throws a ReadFailure on the first
// byte out of bounds or value out of range; ReadArchive turns it into a ReadResult. Counts are
// checked against the bytes left before anything is allocated for them.
#include "platform/archive/pn7z/sevenzip_reader.h"

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/archive/pn7z/coder_methods.h"

namespace pn7z::sevenzip {
namespace {

// Property ids of the 7z header; each section is a run of ids ended by kEnd, and ids not listed
// here reach the default case of ReadFilesInfo.
enum PropertyId : uint8_t {
  kEnd = 0x00,
  kHeader = 0x01,
  kArchiveProperties = 0x02,
  kAdditionalStreamsInfo = 0x03,
  kMainStreamsInfo = 0x04,
  kFilesInfo = 0x05,
  kPackInfo = 0x06,
  kUnpackInfo = 0x07,
  kSubStreamsInfo = 0x08,
  kSize = 0x09,
  kCrc = 0x0A,
  kFolder = 0x0B,
  kCodersUnpackSize = 0x0C,
  kNumUnpackStream = 0x0D,
  kEmptyStream = 0x0E,
  kEmptyFile = 0x0F,
  kAnti = 0x10,
  kName = 0x11,
  kMTime = 0x14,
  kWinAttributes = 0x15,
  kEncodedHeader = 0x17,
};

// Compared against the file's first six bytes before anything else is parsed.
constexpr uint8_t kSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
// Layout used by ReadArchive: signature, version byte at 6, CRC at 8 over bytes 12 to 31, then the
// next header's offset (12), size (20) and CRC (28).
constexpr size_t kSignatureHeaderSize = 32;
// Caps that keep a folder's coder and stream counts small and the recursion of packed headers
// bounded.
constexpr uint32_t kMaxCoders = 64;
constexpr uint32_t kMaxCoderStreams = 64;
constexpr int kMaxHeaderNesting = 4;

// Thrown by Damaged, Unsupported and UnpackHeader, and caught only in ReadArchive, which turns it
// into a ReadResult.
struct ReadFailure {
  ReadStatus status;
  std::string message;
};

[[noreturn]] void Damaged(const std::string& what) { throw ReadFailure{ReadStatus::kDamaged, what}; }
[[noreturn]] void Unsupported(const std::string& what) { throw ReadFailure{ReadStatus::kUnsupported, what}; }

// zlib's crc32 takes a uInt length, so the data goes in chunks of at most 1 GiB; chaining gives
// the same CRC as one call.
uint32_t Crc(const uint8_t* data, size_t size) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (size > 0) {
    const uInt n = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
    crc = crc32(crc, data, n);
    data += n;
    size -= n;
  }
  return static_cast<uint32_t>(crc);
}

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint64_t Le64(const uint8_t* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

// Reads the header's fields from [data, data + size).
class Cursor {
 public:
  Cursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t left() const { return size_ - pos_; }
  bool done() const { return pos_ == size_; }

  uint8_t Byte() {
    Need(1);
    return data_[pos_++];
  }
  uint32_t U32() {
    Need(4);
    uint32_t v = Le32(data_ + pos_);
    pos_ += 4;
    return v;
  }
  uint64_t U64() {
    Need(8);
    uint64_t v = Le64(data_ + pos_);
    pos_ += 8;
    return v;
  }
  // The format's variable-length number: the first byte's leading one bits count the bytes
  // that follow (little-endian); its remaining bits are the value's highest bits.
  uint64_t Number() {
    const uint8_t first = Byte();
    uint8_t mask = 0x80;
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
      if ((first & mask) == 0) {
        value |= static_cast<uint64_t>(first & (mask - 1)) << (8 * i);
        return value;
      }
      value |= static_cast<uint64_t>(Byte()) << (8 * i);
      mask >>= 1;
    }
    return value;
  }
  // A count of items that each take at least one byte of what is left.
  uint64_t Count(const char* what) {
    // Since each item needs a byte, a count above what is left is damage, caught before any vector
    // is sized by it.
    uint64_t n = Number();
    if (n > left()) Damaged(std::string("header: too many ") + what);
    return n;
  }
  const uint8_t* Bytes(size_t n) {
    Need(n);
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }
  void Skip(uint64_t n) {
    if (n > left()) Damaged("header: a field runs past its end");
    pos_ += static_cast<size_t>(n);
  }
  // The next `n` bytes as a cursor of their own; this one moves past them.
  Cursor Sub(uint64_t n) {
    if (n > left()) Damaged("header: a property runs past its end");
    Cursor sub(data_ + pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return sub;
  }
  void Expect(uint8_t id, const char* what) {
    if (Byte() != id) Damaged(std::string("header: ") + what + " expected");
  }

 private:
  void Need(size_t n) const {
    if (n > left()) Damaged("header: truncated");
  }
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Most significant bit first: for n = 10 two bytes are read, and bit 9 is 0x40 of the second. The
// size check runs before the vector is allocated.
std::vector<bool> Bits(Cursor& c, uint64_t n) {
  if ((n + 7) / 8 > c.left()) Damaged("header: bit field truncated");
  std::vector<bool> bits(n);
  uint8_t byte = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (i % 8 == 0) byte = c.Byte();
    bits[i] = (byte & (0x80 >> (i % 8))) != 0;
  }
  return bits;
}

// AllAreDefined, then a bit per item unless all are.
std::vector<bool> Defined(Cursor& c, uint64_t n) {
  if (c.Byte() != 0) return std::vector<bool>(n, true);
  return Bits(c, n);
}

// Undefined entries stay nullopt; only defined ones consume four bytes.
std::vector<std::optional<uint32_t>> Digests(Cursor& c, uint64_t n) {
  std::vector<bool> defined = Defined(c, n);
  std::vector<std::optional<uint32_t>> crcs(n);
  for (uint64_t i = 0; i < n; ++i) {
    if (defined[i]) crcs[i] = c.U32();
  }
  return crcs;
}

// Both values are checked against the cap, so the sum stays small and fits 32 bits.
uint32_t CheckedAdd32(uint32_t a, uint64_t b, const char* what) {
  if (b > kMaxCoderStreams || a + b > kMaxCoderStreams) Unsupported(std::string("too many ") + what);
  return static_cast<uint32_t>(a + b);
}

// A folder is its coders plus bind pairs joining coder outputs to coder inputs; the inputs left
// unbound read pack streams and the one output left unbound is the folder's result.
Folder ReadFolder(Cursor& c) {
  Folder f;
  const uint64_t coders = c.Number();
  if (coders == 0) Damaged("header: a folder without coders");
  if (coders > kMaxCoders) Unsupported("too many coders in a folder");
  uint32_t total_in = 0, total_out = 0;
  for (uint64_t i = 0; i < coders; ++i) {
    // Low four bits give the id length, 0x10 gives explicit stream counts, 0x20 gives properties;
    // the 0xC0 bits are refused.
    const uint8_t flags = c.Byte();
    if (flags & 0xC0) Unsupported("alternative coder methods");
    Coder coder;
    const uint8_t* id = c.Bytes(flags & 0x0F);
    coder.id.assign(id, id + (flags & 0x0F));
    if (flags & 0x10) {
      uint64_t in = c.Number(), out = c.Number();
      if (in > kMaxCoderStreams || out > kMaxCoderStreams) Unsupported("too many coder streams");
      coder.in_streams = static_cast<uint32_t>(in);
      coder.out_streams = static_cast<uint32_t>(out);
    }
    if (flags & 0x20) {
      const uint64_t size = c.Number();
      if (size > c.left()) Damaged("header: coder properties run past the header");
      const uint8_t* p = c.Bytes(static_cast<size_t>(size));
      coder.properties.assign(p, p + size);
    }
    total_in = CheckedAdd32(total_in, coder.in_streams, "coder inputs");
    total_out = CheckedAdd32(total_out, coder.out_streams, "coder outputs");
    f.coders.push_back(std::move(coder));
  }
  // Every output but the main one is bound, so there are total_out - 1 pairs. Example: two coders
  // of one input and output each: 2 inputs, 2 outputs, 1 pair, 1 packed stream.
  if (total_out == 0) Damaged("header: a folder without outputs");
  const uint32_t binds = total_out - 1;
  if (binds > total_in) Damaged("header: more bind pairs than coder inputs");
  std::vector<bool> in_bound(total_in), out_bound(total_out);
  for (uint32_t i = 0; i < binds; ++i) {
    BindPair b;
    uint64_t in = c.Number(), out = c.Number();
    // Each input and each output may be bound once, so exactly one output stays unbound.
    if (in >= total_in || out >= total_out || in_bound[in] || out_bound[out]) Damaged("header: bad bind pair");
    b.in_index = static_cast<uint32_t>(in);
    b.out_index = static_cast<uint32_t>(out);
    in_bound[in] = out_bound[out] = true;
    f.bind_pairs.push_back(b);
  }
  const uint32_t packed = total_in - binds;
  if (packed == 0) Damaged("header: a folder without packed streams");
  // With one packed stream its input is implied, the single unbound one; with more, they are
  // listed and each must still be unbound.
  if (packed == 1) {
    for (uint32_t i = 0; i < total_in; ++i) {
      if (!in_bound[i]) f.packed_inputs.push_back(i);
    }
  } else {
    for (uint32_t i = 0; i < packed; ++i) {
      uint64_t in = c.Number();
      if (in >= total_in || in_bound[in]) Damaged("header: bad packed stream index");
      in_bound[in] = true;
      f.packed_inputs.push_back(static_cast<uint32_t>(in));
    }
  }
  // Exactly one output is unbound after the pairs, so this sets main_output once.
  for (uint32_t i = 0; i < total_out; ++i) {
    if (!out_bound[i]) f.main_output = i;
  }
  // One unpack size per output, read later by ReadUnpackInfo.
  f.unpack_sizes.resize(total_out);
  return f;
}

// PackInfo, CodersInfo and SubStreamsInfo. `substreams` (per folder: sizes and CRCs) is
// filled when the caller wants the folders split into files.
struct SubStreams {
  // Sizes of all folders' substreams in folder order, matched by index with crcs and handed out by
  // AssignSubStreams.
  std::vector<uint64_t> sizes;
  std::vector<std::optional<uint32_t>> crcs;
};

// PackInfo after its id: the pack streams' sizes, placed one after another in the file.
void ReadPackInfo(Cursor& c, uint64_t file_size, Archive* a) {
  // pack_pos counts from the end of the signature header.
  const uint64_t pack_pos = c.Number();
  const uint64_t count = c.Count("pack streams");
  a->packs.assign(count, PackStream{});
  for (uint8_t id = c.Byte(); id != kEnd; id = c.Byte()) {
    if (id == kSize) {
      for (auto& p : a->packs) p.size = c.Number();
    } else if (id == kCrc) {
      // Read only to move the cursor past them.
      Digests(c, count);  // packed data is checked through the unpacked CRCs
    } else {
      Damaged("header: unknown field in the pack info");
    }
  }
  // Pack streams lie back to back: with pack_pos 0 and sizes 100 and 50, offsets are 32 and 132.
  // The bounds are written as subtractions so no sum can overflow.
  uint64_t at = kSignatureHeaderSize;
  if (pack_pos > file_size - at) Damaged("pack streams start past the end of the file");
  at += pack_pos;
  for (auto& p : a->packs) {
    if (p.size > file_size - at) Damaged("a pack stream runs past the end of the file");
    p.offset = at;
    at += p.size;
  }
}

// CodersInfo after its id: the folders, their unpack sizes and CRCs.
void ReadUnpackInfo(Cursor& c, Archive* a) {
  c.Expect(kFolder, "folder list");
  const uint64_t count = c.Count("folders");
  // The external flag must be zero: folders must be inline.
  if (c.Byte() != 0) Unsupported("folders kept outside the header");
  a->folders.reserve(count);
  uint64_t pack_index = 0;
  for (uint64_t i = 0; i < count; ++i) {
    Folder f = ReadFolder(c);
    // Folders take consecutive pack streams, first_pack being the index of a folder's first.
    if (pack_index + f.packed_inputs.size() > a->packs.size()) Damaged("header: folders use more pack streams than exist");
    f.first_pack = static_cast<uint32_t>(pack_index);
    pack_index += f.packed_inputs.size();
    a->folders.push_back(std::move(f));
  }
  c.Expect(kCodersUnpackSize, "unpack sizes");
  for (auto& f : a->folders) {
    // One size per coder output, folder after folder, in the order ReadFolder sized them.
    for (auto& s : f.unpack_sizes) s = c.Number();
  }
  for (uint8_t id = c.Byte(); id != kEnd; id = c.Byte()) {
    if (id != kCrc) Damaged("header: unknown field in the folder info");
    auto crcs = Digests(c, a->folders.size());
    for (size_t i = 0; i < crcs.size(); ++i) a->folders[i].crc = crcs[i];
  }
}

// The substream sizes when `id` is kSize (the last of a folder is what the others leave),
// into `subs` or skipped; returns the id that follows.
uint8_t ReadSubStreamSizes(Cursor& c, uint8_t id, const Archive& a, SubStreams* subs) {
  // Example: a folder of size 1000 with 3 substreams reads 200 and 300, and the last gets 1000 -
  // 500 = 500. Folders with no substreams add nothing; a folder with one needs no size.
  if (subs) {
    subs->sizes.clear();
    for (const auto& f : a.folders) {
      if (f.substreams == 0) continue;
      uint64_t sum = 0;
      if (f.substreams > 1 && id != kSize) Damaged("header: substream sizes missing");
      for (uint64_t k = 1; k < f.substreams && id == kSize; ++k) {
        const uint64_t s = c.Number();
        if (s > f.size() - sum) Damaged("header: substream sizes exceed their folder");
        sum += s;
        subs->sizes.push_back(s);
      }
      subs->sizes.push_back(f.size() - sum);
    }
  } else if (id == kSize) {
    for (const auto& f : a.folders) {
      for (uint64_t k = 1; k < f.substreams; ++k) c.Number();
    }
  }
  return id == kSize ? c.Byte() : id;
}

// The CRCs of the substreams a folder's own CRC does not cover, up to kEnd; a folder of one
// substream with a CRC gives it its CRC.
void ReadSubStreamCrcs(Cursor& c, uint8_t id, const Archive& a, SubStreams* subs) {
  // A folder of one substream with its own CRC needs no extra digest; every other substream takes
  // one slot in the list.
  uint64_t unknown = 0;
  for (const auto& f : a.folders) {
    if (!(f.substreams == 1 && f.crc)) unknown += f.substreams;
  }
  std::vector<std::optional<uint32_t>> digests;
  for (; id != kEnd; id = c.Byte()) {
    if (id != kCrc) Damaged("header: unknown field in the substream info");
    // Each digest needs at least one bit, so a count beyond the bits left is damage, caught before
    // Digests allocates.
    if (unknown > c.left() * 8) Damaged("header: substream CRCs truncated");
    digests = Digests(c, unknown);
  }
  if (!subs) return;
  subs->crcs.clear();
  size_t next = 0;
  for (const auto& f : a.folders) {
    if (f.substreams == 1 && f.crc) {
      subs->crcs.push_back(f.crc);
      continue;
    }
    for (uint64_t k = 0; k < f.substreams; ++k) {
      // Substreams past a short or absent list get no CRC.
      subs->crcs.push_back(next < digests.size() ? digests[next] : std::nullopt);
      ++next;
    }
  }
}

// SubStreamsInfo after its id: the number of files in each folder, their sizes and CRCs.
void ReadSubStreamsInfo(Cursor& c, Archive* a, SubStreams* subs) {
  uint8_t id = c.Byte();
  if (id == kNumUnpackStream) {
    uint64_t total = 0;
    for (auto& f : a->folders) {
      f.substreams = c.Number();
      total += f.substreams;
      // Each substream past a folder's first takes a size of at least one byte.
      if (f.substreams > c.left() + 1 || total > c.left() + a->folders.size()) Damaged("header: too many substreams");
    }
    id = c.Byte();
  }
  id = ReadSubStreamSizes(c, id, *a, subs);
  ReadSubStreamCrcs(c, id, *a, subs);
}

// PackInfo, UnpackInfo and SubStreamsInfo are each optional but must come in this order, closed by
// kEnd.
void ReadStreamsInfo(Cursor& c, uint64_t file_size, Archive* a, SubStreams* subs) {
  uint8_t id = c.Byte();
  if (id == kPackInfo) {
    ReadPackInfo(c, file_size, a);
    id = c.Byte();
  }
  if (id == kUnpackInfo) {
    ReadUnpackInfo(c, a);
    id = c.Byte();
  }
  if (id == kSubStreamsInfo) {
    ReadSubStreamsInfo(c, a, subs);
    id = c.Byte();
  } else if (subs) {
    // No substream info: each folder is one file.
    subs->sizes.clear();
    subs->crcs.clear();
    for (const auto& f : a->folders) {
      subs->sizes.push_back(f.size());
      subs->crcs.push_back(f.crc);
    }
  }
  if (id != kEnd) Damaged("header: unknown field in the streams info");
}

// Takes code points up to 0x10FFFF, as ReadNames produces, and writes one to four bytes.
void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// NUL-terminated UTF-16LE names, one per file, filling the property exactly.
void ReadNames(Cursor& c, std::vector<Entry>* entries) {
  // The external flag must be zero: names must be inline.
  if (c.Byte() != 0) Unsupported("names kept outside the header");
  for (auto& e : *entries) {
    for (;;) {
      uint32_t unit = c.Byte();
      unit |= static_cast<uint32_t>(c.Byte()) << 8;
      if (unit == 0) break;
      // A high surrogate must be followed by a low one: 0xD83D then 0xDE00 give 0x10000 + (0x3D <<
      // 10) + 0x200 = 0x1F600. A low surrogate alone is damage.
      if (unit >= 0xD800 && unit < 0xDC00) {
        uint32_t low = c.Byte();
        low |= static_cast<uint32_t>(c.Byte()) << 8;
        if (low < 0xDC00 || low >= 0xE000) Damaged("header: a name is not valid UTF-16");
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      } else if (unit >= 0xDC00 && unit < 0xE000) {
        Damaged("header: a name is not valid UTF-16");
      }
      AppendUtf8(&e.name, unit);
    }
  }
  // Bytes left after the last name mean the name count and the file count disagree.
  if (!c.done()) Damaged("header: names do not fill their property");
}

template <typename T, typename Read>
void ReadOptionalValues(Cursor& c, std::vector<Entry>* entries, std::optional<T> Entry::*field, Read read) {
  std::vector<bool> defined = Defined(c, entries->size());
  if (c.Byte() != 0) Unsupported("file properties kept outside the header");
  for (size_t i = 0; i < entries->size(); ++i) {
    if (defined[i]) (*entries)[i].*field = read(c);
  }
}

void ReadFilesInfo(Cursor& c, Archive* a) {
  // Every file has a name of two bytes at least.
  const uint64_t count = c.Number();
  // Each file needs at least a two-byte name terminator, so count is bounded by half the bytes
  // left.
  if (count > c.left() / 2) Damaged("header: too many files");
  a->entries.assign(count, Entry{});
  std::vector<bool> empty_stream(count), empty_file;
  uint64_t empty_streams = 0;
  // No files means no names are needed.
  bool have_names = count == 0;
  for (uint8_t type = c.Byte(); type != kEnd; type = c.Byte()) {
    Cursor p = c.Sub(c.Number());
    switch (type) {
      case kEmptyStream:
        // A new EmptyStream list resets empty_file to all false, sized to the entries without a
        // stream.
        empty_stream = Bits(p, count);
        empty_streams = static_cast<uint64_t>(std::count(empty_stream.begin(), empty_stream.end(), true));
        empty_file.assign(empty_streams, false);
        break;
      case kEmptyFile:
        empty_file = Bits(p, empty_streams);
        break;
      case kAnti: {
        std::vector<bool> anti = Bits(p, empty_streams);
        // A set anti bit refuses the archive; clear ones are allowed.
        if (std::find(anti.begin(), anti.end(), true) != anti.end()) Unsupported("anti items");
        break;
      }
      case kName:
        ReadNames(p, &a->entries);
        have_names = true;
        break;
      case kMTime:
        ReadOptionalValues(p, &a->entries, &Entry::mtime, [](Cursor& q) { return q.U64(); });
        break;
      case kWinAttributes:
        ReadOptionalValues(p, &a->entries, &Entry::attributes, [](Cursor& q) { return q.U32(); });
        break;
      default:
        break;  // times the extraction does not set, padding, start positions
    }
  }
  if (!have_names) Unsupported("files without names");
  uint64_t k = 0;
  // Entries without a stream are folders unless their bit among the empty-stream entries (k counts
  // them) marks an empty file. Without an EmptyStream property every entry has a stream.
  for (uint64_t i = 0; i < count; ++i) {
    Entry& e = a->entries[i];
    e.has_stream = !empty_stream[i];
    if (!e.has_stream) e.is_folder = !empty_file[k++];
  }
}

// Walks entries with data in order, moving to the next folder when one runs out, which also skips
// folders of no substreams. Example: folders of sizes [10, 20] and [5] give (folder 0, offset 0,
// 10), (0, 10, 20), (1, 0, 5).
void AssignSubStreams(const SubStreams& subs, Archive* a) {
  size_t next = 0;
  size_t folder = 0;
  uint64_t in_folder = 0, offset = 0;
  for (auto& e : a->entries) {
    if (!e.has_stream) continue;
    while (folder < a->folders.size() && in_folder == a->folders[folder].substreams) {
      ++folder;
      in_folder = 0;
      offset = 0;
    }
    // More entries with data than substreams is damage.
    if (folder == a->folders.size() || next >= subs.sizes.size()) Damaged("header: more files with data than streams");
    e.folder = static_cast<uint32_t>(folder);
    e.offset = offset;
    e.size = subs.sizes[next];
    e.crc = subs.crcs[next];
    offset += e.size;
    ++next;
    ++in_folder;
  }
  if (next != subs.sizes.size()) Damaged("header: more streams than files with data");
}

void ReadHeader(Cursor& c, uint64_t file_size, Archive* a) {
  uint8_t id = c.Byte();
  if (id == kArchiveProperties) {
    // Archive properties are skipped by their length until a zero id.
    for (uint8_t type = c.Byte(); type != 0; type = c.Byte()) c.Skip(c.Number());
    id = c.Byte();
  }
  if (id == kAdditionalStreamsInfo) Unsupported("additional streams");
  SubStreams subs;
  if (id == kMainStreamsInfo) {
    ReadStreamsInfo(c, file_size, a, &subs);
    id = c.Byte();
  }
  if (id == kFilesInfo) {
    ReadFilesInfo(c, a);
    id = c.Byte();
  }
  if (id != kEnd) Damaged("header: unknown field");
  // Runs even without MainStreamsInfo; then subs is empty and any entry with data is damage.
  AssignSubStreams(subs, a);
}

// Decodes a header packed with LZMA (one coder, one pack stream), of known unpacked size.
std::vector<uint8_t> UnpackHeader(const ByteSource& source, const Archive& info, const ReaderOptions& options) {
  if (info.folders.size() != 1) Unsupported("a packed header in several folders");
  const Folder& f = info.folders[0];
  for (const auto& c : f.coders) {
    // An AES coder gives kUndecodable, not kUnsupported, so the fast path reports it instead of
    // passing the archive on.
    if (MethodOf(c.id) == Method::kAes) throw ReadFailure{ReadStatus::kUndecodable, UnsupportedMethodText(c.id)};
  }
  // The only coder id accepted, with one input, one output and five property bytes.
  static const uint8_t kLzma[3] = {0x03, 0x01, 0x01};
  if (f.coders.size() != 1 || f.coders[0].id != std::vector<uint8_t>(kLzma, kLzma + 3) ||
      f.coders[0].in_streams != 1 || f.coders[0].out_streams != 1 || f.coders[0].properties.size() != 5) {
    Unsupported("a header packed with another method than LZMA");
  }
  const PackStream& pack = info.packs[f.first_pack];
  const uint64_t size = f.size();
  // Both sizes are bounded before any buffer is allocated.
  if (size > options.max_header_size || pack.size > options.max_header_size) Unsupported("a very large header");
  std::vector<uint8_t> packed(static_cast<size_t>(pack.size));
  if (!source.ReadAt(pack.offset, packed.data(), packed.size())) Damaged("packed header truncated");

  const uint8_t* props = f.coders[0].properties.data();
  lzma_options_lzma opt{};
  // The first property byte packs (pb * 5 + lp) * 9 + lc: 93 gives lc 3, lp 0, pb 2; anything from
  // 225 up has no valid split.
  if (props[0] >= 9 * 5 * 5) Damaged("packed header: bad LZMA properties");
  opt.lc = props[0] % 9;
  opt.lp = (props[0] / 9) % 5;
  opt.pb = props[0] / 45;
  if (opt.lc + opt.lp > LZMA_LCLP_MAX) Unsupported("LZMA properties beyond lc + lp = 4");
  // The dictionary is clamped to the output size, then raised to liblzma's minimum, so a large
  // declared dictionary does not allocate more than the header needs.
  uint64_t dict = Le32(props + 1);
  dict = std::min<uint64_t>(dict, size);
  opt.dict_size = static_cast<uint32_t>(std::max<uint64_t>(dict, LZMA_DICT_SIZE_MIN));
  // The known output size is handed over in two 32-bit halves, and an end marker is also accepted.
  opt.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  opt.ext_size_low = static_cast<uint32_t>(size);
  opt.ext_size_high = static_cast<uint32_t>(size >> 32);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&strm, filters) != LZMA_OK) Unsupported("LZMA header decoder not available");
  std::vector<uint8_t> out(static_cast<size_t>(size));
  strm.next_in = packed.data();
  strm.avail_in = packed.size();
  strm.next_out = out.data();
  strm.avail_out = out.size();
  // The whole input and output are in place, so one call with LZMA_FINISH decodes everything.
  lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
  const uint64_t produced = strm.total_out;
  lzma_end(&strm);
  // Decoding must end the stream and produce exactly the declared size.
  if (ret != LZMA_STREAM_END || produced != size) Damaged("packed header: LZMA data damaged");
  if (options.check_header_crcs && f.crc && Crc(out.data(), out.size()) != *f.crc) Damaged("packed header: CRC mismatch");
  return out;
}

}  // namespace

// Maps a flat input index to its coder: with coders of 1 and 4 inputs, index 3 belongs to coder 1.
// An index past all inputs gives coders.size().
uint32_t Folder::CoderOfInput(uint32_t in_index) const {
  uint32_t at = 0;
  for (uint32_t i = 0; i < coders.size(); ++i) {
    if (in_index < at + coders[i].in_streams) return i;
    at += coders[i].in_streams;
  }
  return static_cast<uint32_t>(coders.size());
}

// The same mapping for outputs; past the last it gives coders.size().
uint32_t Folder::CoderOfOutput(uint32_t out_index) const {
  uint32_t at = 0;
  for (uint32_t i = 0; i < coders.size(); ++i) {
    if (out_index < at + coders[i].out_streams) return i;
    at += coders[i].out_streams;
  }
  return static_cast<uint32_t>(coders.size());
}

// Checks the signature, reads the signature header and the next header, then parses it, unpacking
// packed headers until a plain one is found; any failure leaves archive empty and reports status
// and message.
ReadResult ReadArchive(const ByteSource& source, const ReaderOptions& options, Archive* archive) {
  *archive = Archive{};
  const uint64_t file_size = source.size();
  uint8_t start[kSignatureHeaderSize];
  if (file_size < sizeof(kSignature) || !source.ReadAt(0, start, sizeof(kSignature)) ||
      std::memcmp(start, kSignature, sizeof(kSignature)) != 0) {
    // No ReadFailure here: a file without the signature gets kNotSevenZip, which the caller may
    // pass to another reader.
    return {ReadStatus::kNotSevenZip, "not a 7z archive"};
  }
  try {
    if (!source.ReadAt(0, start, sizeof(start))) Damaged("signature header truncated");
    if (start[6] != 0) Unsupported("format version " + std::to_string(start[6]));
    // The start header CRC covers bytes 12 to 31: the next header's offset, size and CRC.
    if (options.check_header_crcs && Crc(start + 12, 20) != Le32(start + 8)) Damaged("start header: CRC mismatch");
    const uint64_t next_offset = Le64(start + 12);
    const uint64_t next_size = Le64(start + 20);
    const uint32_t next_crc = Le32(start + 28);
    // A zero-size next header is an empty archive: a default result with archive left empty.
    if (next_size == 0) return {};  // an empty archive
    const uint64_t room = file_size - kSignatureHeaderSize;
    // Written as subtractions so a huge offset or size cannot wrap the sum.
    if (next_offset > room || next_size > room - next_offset) Damaged("next header: outside the file");
    if (next_size > options.max_header_size) Unsupported("a very large header");
    std::vector<uint8_t> header(static_cast<size_t>(next_size));
    if (!source.ReadAt(kSignatureHeaderSize + next_offset, header.data(), header.size())) Damaged("next header: truncated");
    if (options.check_header_crcs && Crc(header.data(), header.size()) != next_crc) Damaged("next header: CRC mismatch");
    // Each pass either parses a plain header or unpacks one more level; at level kMaxHeaderNesting
    // an encoded header is refused, so at most four unpacks happen.
    for (int level = 0;; ++level) {
      Cursor c(header.data(), header.size());
      const uint8_t id = c.Byte();
      if (id == kHeader) {
        ReadHeader(c, file_size, archive);
        return {};
      }
      if (id != kEncodedHeader) Damaged("header: unknown kind");
      if (level == kMaxHeaderNesting) Unsupported("deeply packed header");
      Archive info;
      // Only pack and folder info are needed to unpack, so no substreams are collected.
      ReadStreamsInfo(c, file_size, &info, nullptr);
      if (info.folders.empty()) Damaged("packed header: no folder");
      header = UnpackHeader(source, info, options);
    }
  } catch (const ReadFailure& failure) {
    *archive = Archive{};
    return {failure.status, failure.message};
  }
}

}  // namespace pn7z::sevenzip
