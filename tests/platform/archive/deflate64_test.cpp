// The Deflate64 decoder on small streams written bit by bit: the codes only Deflate64 has (length
// code 285 with 16 extra bits, distance codes 30 and 31), matches across the output buffer's
// window moves, and every kind of damage failing with a clear message and no byte past the size.
#include "platform/archive/pn7z/deflate64.h"

#include <zlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/archive/pn7z/byte_source.h"
#include "tests/support/test_data.h"

namespace pn7z {
namespace {

using test_support::Noise;

// Deflate's bit order: fields least significant bit first, Huffman codes most significant first.
class BitWriter {
 public:
  void Field(uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i) Bit((value >> i) & 1);
  }
  void Code(uint32_t code, int bits) {
    for (int i = bits - 1; i >= 0; --i) Bit((code >> i) & 1);
  }
  // A block header: last block or not, then the type.
  void Block(bool last, uint32_t type) {
    Field(last ? 1 : 0, 1);
    Field(type, 2);
  }
  // A symbol of the fixed literal/length code.
  void Fixed(uint32_t symbol) {
    if (symbol < 144) Code(0x30 + symbol, 8);
    else if (symbol < 256) Code(0x190 + symbol - 144, 9);
    else if (symbol < 280) Code(symbol - 256, 7);
    else Code(0xC0 + symbol - 280, 8);
  }
  void Distance(uint32_t code, uint32_t extra, int extra_bits) {
    Code(code, 5);
    Field(extra, extra_bits);
  }
  void Stored(bool last, const std::string& data) {
    Block(last, 0);
    if (count_) Flush();
    const uint32_t len = static_cast<uint32_t>(data.size());
    Field(len, 16);
    Field(~len & 0xFFFF, 16);
    bytes_ += data;
  }
  std::string Done() {
    if (count_) Flush();
    return bytes_;
  }

 private:
  void Bit(uint32_t b) {
    byte_ |= static_cast<uint8_t>(b << count_);
    if (++count_ == 8) Flush();
  }
  void Flush() {
    bytes_.push_back(static_cast<char>(byte_));
    byte_ = 0;
    count_ = 0;
  }
  std::string bytes_;
  uint8_t byte_ = 0;
  int count_ = 0;
};

void Copy(std::string* out, size_t distance, size_t length) {
  for (size_t i = 0; i < length; ++i) out->push_back((*out)[out->size() - distance]);
}

struct Result {
  std::string output;
  MaybeError error;
};

// Decodes with an output buffer only a little larger than the window, so that long outputs move
// the window many times.
Result Inflate(const std::string& packed, uint64_t size) {
  MemorySource source(reinterpret_cast<const uint8_t*>(packed.data()), packed.size());
  std::vector<uint8_t> in(7), out(kDeflate64Window + 1000);
  Result r;
  r.error = InflateDeflate64(source, 0, packed.size(), size, {in.data(), in.size(), out.data(), out.size()},
                             [&](const uint8_t* data, size_t n) -> MaybeError {
                               r.output.append(reinterpret_cast<const char*>(data), n);
                               return std::nullopt;
                             },
                             nullptr);
  return r;
}

// 'a', then a match of length 1000 at distance 1 through length code 285.
std::string LongMatch() {
  BitWriter w;
  w.Block(true, 1);
  w.Fixed('a');
  w.Fixed(285);
  w.Field(997, 16);
  w.Distance(0, 0, 0);
  w.Fixed(256);
  return w.Done();
}

TEST(Deflate64Test, DecodesTheCodesOnlyDeflate64Has) {
  struct Case {
    const char* name;
    std::string packed;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({"length code 285 with 16 extra bits", LongMatch(), std::string(1001, 'a')});
  {
    // 60000 stored bytes, then matches at distances of codes 31 and 30 and of the full window.
    const std::string noise = Noise(60000, 1);
    BitWriter w;
    w.Stored(false, noise);
    w.Block(true, 1);
    w.Fixed(285);
    w.Field(97, 16);  // length 100
    w.Distance(31, 100, 14);  // 49253
    w.Fixed(285);
    w.Field(65535, 16);  // length 65538, the longest
    w.Distance(30, 5, 14);  // 32774
    w.Fixed(284);
    w.Field(30, 5);  // length 257
    w.Distance(31, 16383, 14);  // 65536, the farthest
    w.Fixed(256);
    std::string expected = noise;
    Copy(&expected, 49253, 100);
    Copy(&expected, 32774, 65538);
    Copy(&expected, 65536, 257);
    cases.push_back({"distance codes 30 and 31", w.Done(), expected});
  }
  {
    // Stored blocks of every size up to the most, one after the other.
    BitWriter w;
    std::string expected;
    for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{3}}) {
      const std::string data = Noise(size, static_cast<uint32_t>(size) + 2);
      w.Stored(size == 3, data);
      expected += data;
    }
    cases.push_back({"stored blocks", w.Done(), expected});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Inflate(c.packed, c.expected.size());
    ASSERT_FALSE(r.error) << r.error->message;
    EXPECT_TRUE(r.output == c.expected);
  }
}

TEST(Deflate64Test, DamageFailsClearly) {
  auto fixed = [](std::initializer_list<uint32_t> symbols) {
    BitWriter w;
    w.Block(true, 1);
    for (uint32_t s : symbols) w.Fixed(s);
    return w.Done();
  };
  std::string far_match;
  {
    BitWriter w;
    w.Block(true, 1);
    w.Fixed('a');
    w.Fixed(257);  // length 3
    w.Distance(1, 0, 0);  // distance 2, one byte before the start
    w.Fixed(256);
    far_match = w.Done();
  }
  std::string bad_stored;
  {
    BitWriter w;
    w.Block(true, 0);
    w.Field(0, 5);
    w.Field(5, 16);
    w.Field(0, 16);
    bad_stored = w.Done() + "hello";
  }
  std::string over_full;
  {
    BitWriter w;
    w.Block(true, 2);
    w.Field(0, 5);
    w.Field(0, 5);
    w.Field(15, 4);
    for (int i = 0; i < 19; ++i) w.Field(1, 3);  // 19 codes of one bit
    over_full = w.Done();
  }
  std::string not_last;
  {
    BitWriter w;
    w.Block(false, 1);
    w.Fixed('x');
    w.Fixed(256);
    not_last = w.Done();
  }
  struct Case {
    const char* name;
    std::string packed;
    uint64_t size;
    const char* message;
  } cases[] = {
      {"a distance before the start", far_match, 4, "distance before the start"},
      {"length code 286", fixed({'a', 286}), 2, "invalid length code"},
      {"block type 3", std::string(1, '\x07'), 1, "invalid block type"},
      {"a stored length that does not match its complement", bad_stored, 5, "stored block of a bad length"},
      {"an over-full code length code", over_full, 1, "over-full Huffman code"},
      {"a block without its end code", fixed({'a', 'b', 'c'}).substr(0, 2), 3, "ends early"},
      {"no last block", not_last, 1, "ends early"},
      {"more output than the folder holds", LongMatch(), 500, "decodes to more than its folder"},
      {"less output than the folder holds", LongMatch(), 2000, "ends early"},
      {"no bytes at all", "", 1, "ends early"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Inflate(c.packed, c.size);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message.rfind("archive damaged: Deflate64 ", 0), 0u) << r.error->message;
    EXPECT_NE(r.error->message.find(c.message), std::string::npos) << r.error->message;
    EXPECT_LE(r.output.size(), c.size);
  }
}

// A raw Deflate stream of `data` from zlib: dynamic blocks, which are Deflate64 blocks too as long as
// no match is 258 bytes long.
std::string ZlibDeflate(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Every bit of a dynamic block's header and first codes flipped in turn: the stream decodes to
// its size or fails as damage, never writing more (run under the sanitizers, never reading or
// writing out of bounds either).
TEST(Deflate64Test, FlippedBitsStayWithinBounds) {
  std::string data;
  for (int i = 0; data.size() < 20000; ++i) data += "entry " + std::to_string(i * 7919 % 1000) + " of the archive; ";
  const std::string packed = ZlibDeflate(data);
  Result clean = Inflate(packed, data.size());
  ASSERT_FALSE(clean.error) << clean.error->message;
  ASSERT_TRUE(clean.output == data);
  for (size_t bit = 0; bit < std::min<size_t>(packed.size(), 200) * 8; ++bit) {
    std::string flipped = packed;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    Result r = Inflate(flipped, data.size());
    if (r.error) {
      EXPECT_EQ(r.error->message.rfind("archive damaged: Deflate64 ", 0), 0u) << bit << ": " << r.error->message;
      EXPECT_LE(r.output.size(), data.size()) << bit;
    } else {
      EXPECT_EQ(r.output.size(), data.size()) << bit;
    }
  }
}

}  // namespace
}  // namespace pn7z
