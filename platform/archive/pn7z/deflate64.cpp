// Huffman codes are decoded through one table of 2^15 entries per code, indexed by the next 15
// input bits (Deflate sends codes most significant bit first, so the table is filled at the
// bit-reversed code); an entry holds the symbol and the code's length, zero for no code.
#include "platform/archive/pn7z/deflate64.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/archive/pn7z/pn7z_api.h"

namespace pn7z {
namespace {

// No Deflate code is longer than 15 bits, so one lookup of the next 15 bits always resolves a
// symbol; each table therefore has 32768 entries.
constexpr int kMaxBits = 15;
constexpr size_t kTableSize = size_t{1} << kMaxBits;
constexpr int kLiteralCodes = 288;  // 286 and 287 take part in the code but never occur
constexpr int kDistanceCodes = 32;

// Base lengths and extra-bit counts of length codes 257..285, indexed by code minus 257; the last
// entry is 3 plus 16 extra bits, so code 285 reaches 3..65538.
constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Distance bases and extra-bit counts of codes 0..31; code 31 covers 49153..65536, the whole 64
// KiB window.
constexpr uint32_t kDistanceBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                        49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                        2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr uint8_t kDistanceExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                        7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// The order in which a dynamic block sends the 3-bit lengths of the 19 code-length symbols.
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Carries a damage message from deep inside decoding up to InflateDeflate64, which turns it into
// an ExtractError.
struct Failure {
  std::string what;
};

[[noreturn]] void Damaged(const char* what) { throw Failure{what}; }

// Packed bytes in order, never past the stream's end.
class BitReader {
 public:
  // Reads `size` bytes from `offset` through the caller's buffer, `capacity` bytes at a time; bits
  // are taken least significant first from a 64-bit accumulator.
  BitReader(const ByteSource& source, uint64_t offset, uint64_t size, uint8_t* buffer, size_t capacity)
      : source_(source), offset_(offset), left_(size), buffer_(buffer), capacity_(capacity) {}

  // Fills the bit buffer to at least `n` bits (n <= 32) while the stream has bytes; how many
  // it holds.
  int Fill(int n) {
    // Adds whole bytes above the held bits; with n <= 32 the count stays below 40, which fits in
    // the 64 bits.
    while (count_ < n) {
      // At the stream's end the loop stops short, so callers compare the returned count with what
      // they need.
      if (next_ == end_ && !Refill()) break;
      bits_ |= static_cast<uint64_t>(*next_++) << count_;
      count_ += 8;
    }
    return count_;
  }
  uint32_t Peek() const { return static_cast<uint32_t>(bits_); }
  void Drop(int n) {
    bits_ >>= n;
    count_ -= n;
  }
  // Takes the next n bits (at most 16 here) as a number, low bit first; running out is damage.
  uint32_t Bits(int n) {
    if (n == 0) return 0;
    if (Fill(n) < n) Damaged("data ends early");
    const uint32_t v = static_cast<uint32_t>(bits_ & ((uint64_t{1} << n) - 1));
    Drop(n);
    return v;
  }
  // Bytes enter eight bits at a time, so count_ % 8 is exactly the unread rest of the current
  // byte; a stored block starts at the next byte.
  void AlignToByte() { Drop(count_ % 8); }

 private:
  // A failed read is damage; false only means every packed byte has been taken.
  bool Refill() {
    if (left_ == 0) return false;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(capacity_, left_));
    if (!source_.ReadAt(offset_, buffer_, n)) Damaged("data cannot be read");
    offset_ += n;
    left_ -= n;
    next_ = buffer_;
    end_ = buffer_ + n;
    return true;
  }

  const ByteSource& source_;
  uint64_t offset_, left_;
  uint8_t* buffer_;
  size_t capacity_;
  const uint8_t* next_ = nullptr;
  const uint8_t* end_ = nullptr;
  uint64_t bits_ = 0;
  int count_ = 0;
};

class Huffman {
 public:
  Huffman() : table_(kTableSize) {}

  // Builds the canonical code of `lengths` (0: the symbol has no code). An over-full set of
  // lengths is damage; an incomplete one is allowed, its missing codes fail when met.
  void Build(const uint8_t* lengths, int symbols) {
    // Counts the codes of each length; count[0] is then cleared, so symbols without a code take no
    // part.
    int count[kMaxBits + 1] = {};
    for (int s = 0; s < symbols; ++s) ++count[lengths[s]];
    count[0] = 0;
    // Kraft check: `left` is the number of unused codes of each length, and below zero the lengths
    // need more codes than exist, e.g. three codes of length 1.
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
      left = (left << 1) - count[len];
      if (left < 0) Damaged("has an over-full Huffman code");
    }
    uint32_t next[kMaxBits + 2] = {};
    uint32_t code = 0;
    // Canonical codes: the first code of each length follows the codes of the shorter lengths,
    // shifted left; e.g. lengths {2,1,3,3} give the codes 10, 0, 110 and 111.
    for (int len = 1; len <= kMaxBits; ++len) {
      code = (code + static_cast<uint32_t>(count[len - 1])) << 1;
      next[len] = code;
    }
    std::fill(table_.begin(), table_.end(), 0);
    for (int s = 0; s < symbols; ++s) {
      const int len = lengths[s];
      if (len == 0) continue;
      const uint32_t c = next[len]++;
      uint32_t reversed = 0;
      // Reversed because the reader delivers the code's first bit as bit 0.
      for (int i = 0; i < len; ++i) reversed |= ((c >> i) & 1u) << (len - 1 - i);
      // The entry holds the symbol in its low 9 bits and the length above them; 0 marks bit
      // patterns that no code starts.
      const uint16_t entry = static_cast<uint16_t>(s | (len << 9));
      // Every index whose low `len` bits equal the reversed code gets the entry, whatever its
      // later bits are; code 110 (reversed 011) fills 3, 11, 19 and so on.
      for (uint32_t at = reversed; at < kTableSize; at += 1u << len) table_[at] = entry;
    }
  }

  int Decode(BitReader& in) const {
    // Near the stream's end fewer than 15 bits may be held; the missing high bits read as zero,
    // and a code longer than what is held is caught below.
    const int have = in.Fill(kMaxBits);
    const uint16_t entry = table_[in.Peek() & (kTableSize - 1)];
    const int len = entry >> 9;
    if (len == 0) Damaged("has an invalid Huffman code");
    if (len > have) Damaged("data ends early");
    in.Drop(len);
    return entry & 0x1FF;
  }

 private:
  std::vector<uint16_t> table_;
};

class Inflater {
 public:
  // `buffers.out` holds the 64 KiB window followed by output not yet written; `size` is the exact
  // count the stream must decode to.
  Inflater(BitReader& in, uint64_t size, const Deflate64Buffers& buffers,
           const std::function<MaybeError(const uint8_t*, size_t)>& write, const std::atomic<bool>* stop)
      : in_(in), size_(size), out_(buffers.out), out_size_(buffers.out_size), write_(write), stop_(stop) {}

  // False when stopped from outside.
  bool Run() {
    // Each block starts with its last-block bit and a 2-bit type (stored, fixed codes or dynamic
    // codes); type 3 is damage.
    for (bool last = false; !last;) {
      last = in_.Bits(1) != 0;
      switch (in_.Bits(2)) {
        case 0:
          if (!Stored()) return false;
          break;
        case 1:
          // The fixed tables are built once, on first use, and reused by later fixed blocks.
          if (!fixed_built_) BuildFixed();
          if (!Codes(fixed_literals_, fixed_distances_)) return false;
          break;
        case 2:
          ReadDynamicCodes();
          if (!Codes(literals_, distances_)) return false;
          break;
        default:
          Damaged("has an invalid block type");
      }
    }
    // A stream that ends having produced fewer bytes than the folder's size is damage; more bytes
    // are refused earlier by Count.
    if (total_ != size_) Damaged("data ends early");
    return Flush();
  }

 private:
  // Hands on everything after `flushed_`; a write error is thrown and returned by
  // InflateDeflate64. The stop flag is checked only here, so stopping takes effect at the next
  // full buffer or at the end.
  bool Flush() {
    if (pos_ > flushed_) {
      if (auto e = write_(out_ + flushed_, pos_ - flushed_)) throw *e;
    }
    flushed_ = pos_;
    return !(stop_ && stop_->load(std::memory_order_relaxed));
  }
  // Room for one more byte: the window's last bytes stay at the buffer's start.
  bool MakeRoom() {
    if (pos_ < out_size_) return true;
    if (!Flush()) return false;
    // Distances reach at most 65536 bytes back, so keeping the last 64 KiB keeps every reference
    // valid; e.g. with a 1 MiB buffer, bytes 983040..1048575 move to 0 and writing resumes at
    // 65536.
    std::memmove(out_, out_ + pos_ - kDeflate64Window, kDeflate64Window);
    pos_ = flushed_ = kDeflate64Window;
    return true;
  }
  void Count(uint64_t n) {
    // total_ never exceeds size_, so the subtraction cannot wrap; checking before writing keeps
    // the output within the folder's size.
    if (n > size_ - total_) Damaged("data decodes to more than its folder");
    total_ += n;
  }

  bool Stored() {
    in_.AlignToByte();
    const uint32_t len = in_.Bits(16);
    const uint32_t nlen = in_.Bits(16);
    // NLEN must be LEN's one's complement, e.g. LEN 0x0005 with NLEN 0xFFFA.
    if (len != (~nlen & 0xFFFF)) Damaged("has a stored block of a bad length");
    Count(len);
    for (uint32_t i = 0; i < len; ++i) {
      if (!MakeRoom()) return false;
      out_[pos_++] = static_cast<uint8_t>(in_.Bits(8));
    }
    return true;
  }

  bool Codes(const Huffman& literals, const Huffman& distances) {
    for (;;) {
      const int symbol = literals.Decode(in_);
      if (symbol < 256) {
        Count(1);
        if (!MakeRoom()) return false;
        out_[pos_++] = static_cast<uint8_t>(symbol);
        continue;
      }
      if (symbol == 256) return true;
      if (symbol > 285) Damaged("has an invalid length code");
      // Length symbols 257..285 index the tables from 0; 286 and 287 can be in the code but are
      // refused above.
      const int l = symbol - 257;
      const uint32_t length = kLengthBase[l] + in_.Bits(kLengthExtra[l]);
      const int d = distances.Decode(in_);
      const uint32_t distance = kDistanceBase[d] + in_.Bits(kDistanceExtra[d]);
      // Refuses references before the first output byte; total_ counts the bytes of earlier blocks
      // too, so a match may reach back across blocks.
      if (distance > total_) Damaged("has a distance before the start");
      Count(length);
      // Copied one byte at a time so that a distance shorter than the length repeats bytes just
      // written; e.g. distance 1 and length 5 repeat one byte five times. MakeRoom before each
      // byte keeps pos_ - distance inside the window.
      for (uint32_t i = 0; i < length; ++i) {
        if (!MakeRoom()) return false;
        out_[pos_] = out_[pos_ - distance];
        ++pos_;
      }
    }
  }

  // The fixed code gives literals 0-143 8 bits, 144-255 9 bits, 256-279 7 bits and 280-287 8 bits;
  // all 32 distances get 5 bits.
  void BuildFixed() {
    uint8_t lengths[kLiteralCodes];
    std::fill(lengths, lengths + 144, 8);
    std::fill(lengths + 144, lengths + 256, 9);
    std::fill(lengths + 256, lengths + 280, 7);
    std::fill(lengths + 280, lengths + kLiteralCodes, 8);
    fixed_literals_.Build(lengths, kLiteralCodes);
    std::fill(lengths, lengths + kDistanceCodes, 5);
    fixed_distances_.Build(lengths, kDistanceCodes);
    fixed_built_ = true;
  }

  void ReadDynamicCodes() {
    // HLIT, HDIST and HCLEN: 257..288 literal lengths, 1..32 distance lengths and 4..19
    // code-length lengths.
    const int literals = static_cast<int>(in_.Bits(5)) + 257;
    const int distances = static_cast<int>(in_.Bits(5)) + 1;
    const int code_lengths = static_cast<int>(in_.Bits(4)) + 4;
    uint8_t lengths[kLiteralCodes + kDistanceCodes] = {};
    for (int i = 0; i < code_lengths; ++i) lengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(in_.Bits(3));
    // distances_ is unused until it is rebuilt from the decoded lengths at the end, so it holds
    // the code-length code meanwhile.
    Huffman& lengths_code = distances_;  // rebuilt just below
    lengths_code.Build(lengths, 19);
    uint8_t all[kLiteralCodes + kDistanceCodes] = {};
    const int total = literals + distances;
    // Literal and distance lengths are read as one sequence, so a repeat may run from one into the
    // other.
    for (int i = 0; i < total;) {
      const int symbol = lengths_code.Decode(in_);
      if (symbol < 16) {
        all[i++] = static_cast<uint8_t>(symbol);
        continue;
      }
      uint8_t value = 0;
      int repeat;
      // Symbol 16 repeats the previous length 3..6 times; 17 writes 3..10 zeros and 18 writes
      // 11..138 zeros.
      if (symbol == 16) {
        if (i == 0) Damaged("repeats a code length before the first");
        value = all[i - 1];
        repeat = 3 + static_cast<int>(in_.Bits(2));
      } else if (symbol == 17) {
        repeat = 3 + static_cast<int>(in_.Bits(3));
      } else {
        repeat = 11 + static_cast<int>(in_.Bits(7));
      }
      // A repeat running past the announced count is damage; it is never cut short.
      if (repeat > total - i) Damaged("has more code lengths than codes");
      std::fill(all + i, all + i + repeat, value);
      i += repeat;
    }
    // Without a code for the end-of-block symbol 256, the block could never end.
    if (all[256] == 0) Damaged("has no end-of-block code");
    literals_.Build(all, literals);
    distances_.Build(all + literals, distances);
  }

  BitReader& in_;
  const uint64_t size_;
  uint8_t* out_;
  const size_t out_size_;
  const std::function<MaybeError(const uint8_t*, size_t)>& write_;
  const std::atomic<bool>* stop_;
  size_t pos_ = 0, flushed_ = 0;
  uint64_t total_ = 0;
  Huffman literals_, distances_, fixed_literals_, fixed_distances_;
  bool fixed_built_ = false;
};

}  // namespace

MaybeError InflateDeflate64(const ByteSource& source, uint64_t offset, uint64_t packed_size, uint64_t unpacked_size,
                            const Deflate64Buffers& buffers,
                            const std::function<MaybeError(const uint8_t*, size_t)>& write,
                            const std::atomic<bool>* stop) {
  // MakeRoom keeps 64 KiB at the buffer's start and needs room past it, so the output buffer must
  // be larger than the window.
  if (buffers.out_size <= kDeflate64Window || buffers.in_size == 0) {
    return ExtractError{PN7Z_E_READ, "Deflate64 buffers too small"};
  }
  try {
    BitReader in(source, offset, packed_size, buffers.in, buffers.in_size);
    Inflater inflater(in, unpacked_size, buffers, write, stop);
    // Run returns false when stopped from outside; that case is not an error, so the call returns
    // no error, as it does for a finished stream.
    inflater.Run();
  } catch (const Failure& f) {
    return ExtractError{PN7Z_E_READ, "archive damaged: Deflate64 " + f.what};
  } catch (const ExtractError& e) {
    return e;
  }
  return std::nullopt;
}

}  // namespace pn7z
