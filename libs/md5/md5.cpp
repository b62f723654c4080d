/*
 * Computes MD5 digests. Input bytes are cut into 64-byte blocks that Compress folds into four
 * chaining words, while UpdateBytes buffers any partial block and keeps a running bit count in the
 * context. Md5Init must run before any update and Md5Final last. Md5Final pads through the same
 * UpdateBytes path, writes the words little-endian and wipes the context. Md5Hex and FileMd5Hex
 * chain these three steps and turn the 16 digest bytes into text with HexEncode.
 */
#include "libs/md5/md5.h"

#include <cstring>
#include <memory>

#include "platform/files/open_file.h"

namespace base {
namespace {

// Callers pass c only between 4 and 23, so the shift by 32 - c stays within 1..31 and never
// becomes the undefined shift by 32.
inline uint32_t Rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

// Reads four bytes low byte first, whatever the host's byte order. memcpy allows any alignment of
// p, and big-endian hosts swap the word after loading.
inline uint32_t LoadLe32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

// The mirror of LoadLe32: big-endian hosts swap before storing, so memory always gets the low byte
// first.
inline void StoreLe32(uint8_t* p, uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  std::memcpy(p, &v, 4);
}

// Bitwise choices: F takes y's bit where x's bit is set and z's bit elsewhere; G takes x's bit
// where z's is set and y's elsewhere.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// One step adds the round function of the other three words, a message word and a constant into a,
// rotates a left by s and adds b. The macro expands to two statements, so it works only as a whole
// statement, never as the body of an unbraced if.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
  (a) += f((b), (c), (d)) + (x) + (t);   \
  (a) = Rotl((a), (s)) + (b)

// Compresses `blocks` whole 64-byte blocks.
void Compress(uint32_t state[4], const uint8_t* p, size_t blocks) {
  // Works on local copies and writes them back once at the end; with blocks == 0 the loop is
  // skipped and state is written back unchanged.
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blocks; --blocks, p += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLe32(p + 4 * i);
    // Kept so they can be added back after the 64 steps, which makes each block's result depend on
    // the state it started from.
    const uint32_t aa = a, bb = b, cc = c, dd = d;

    // Round one takes the message words in order 0..15. Rotating the argument order a, d, c, b
    // from step to step lets one macro serve every step without moving values between variables.
    MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

    // Round two takes word (1 + 5i) mod 16 at step i: 1, 6, 11, 0 and so on.
    MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105d, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14ed, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

    // Round three takes word (5 + 3i) mod 16: 5, 8, 11, 14, 1 and so on.
    MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

    // Round four takes word 7i mod 16: 0, 7, 14, 5 and so on.
    MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

    // All sums wrap modulo 2^32, which is defined behaviour for unsigned integers.
    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I
#undef MD5_STEP

// Update for any length (files feed large blocks).
void UpdateBytes(Md5Context* ctx, const uint8_t* p, size_t length) {
  // The bytes already waiting in buffer are the bit count divided by 8, modulo 64. E.g. after 70
  // bytes count[0] is 560, 560 >> 3 = 70, and 70 & 63 = 6.
  size_t index = (ctx->count[0] >> 3) & 63;
  // Joining the two words into one 64-bit value carries overflow from count[0] into count[1]; the
  // total is kept modulo 2^64.
  uint64_t bits = (static_cast<uint64_t>(ctx->count[1]) << 32 | ctx->count[0]) +
                  (static_cast<uint64_t>(length) << 3);
  ctx->count[0] = static_cast<uint32_t>(bits);
  ctx->count[1] = static_cast<uint32_t>(bits >> 32);
  // Completes the pending partial block first. If the input is too short to fill it, the bytes are
  // only appended and nothing is compressed.
  if (index) {
    size_t take = 64 - index;
    if (length < take) {
      std::memcpy(ctx->buffer + index, p, length);
      return;
    }
    std::memcpy(ctx->buffer + index, p, take);
    Compress(ctx->state, ctx->buffer, 1);
    p += take;
    length -= take;
  }
  // Whole blocks are compressed straight from the input without copying them. E.g. for 200 bytes:
  // 3 blocks, p moves 192 bytes, 8 bytes remain.
  if (length >= 64) {
    Compress(ctx->state, p, length / 64);
    p += length & ~size_t{63};
    length &= 63;
  }
  // At this point index is effectively 0, so the leftover bytes start a fresh buffer at offset 0.
  if (length) std::memcpy(ctx->buffer, p, length);
}

}  // namespace

// Must run before any update. Sets the fixed starting chaining words and clears the count, so the
// buffer offset starts at 0.
void Md5Init(Md5Context* context) {
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
  context->count[0] = context->count[1] = 0;
  std::memset(context->buffer, 0, sizeof(context->buffer));
}

// A zero length does nothing, and data is not touched in that case.
void Md5Update(Md5Context* context, const void* data, uint32_t length) {
  if (length) UpdateBytes(context, static_cast<const uint8_t*>(data), length);
}

// Changes neither count nor buffer, so Md5Final's padding and length cover only the bytes given
// through the update functions.
void Md5Transform(Md5Context* context, const uint8_t block[64]) { Compress(context->state, block, 1); }

void Md5Final(Md5Context* context, uint8_t digest[16]) {
  // The length is captured before padding, because the padding bytes pass through UpdateBytes and
  // raise the count.
  uint8_t bits[8];
  StoreLe32(bits, context->count[0]);
  StoreLe32(bits + 4, context->count[1]);
  size_t index = (context->count[0] >> 3) & 63;
  // Pads the buffered length to 56 modulo 64, leaving room for the 8 length bytes. E.g. index 10
  // needs 46 bytes; index 56 needs 120 - 56 = 64, a whole extra block; index 60 needs 60.
  size_t pad = index < 56 ? 56 - index : 120 - index;
  // One 0x80 byte followed by zeros. pad always lies between 1 and 64, so reads never go past this
  // table.
  static const uint8_t kPadding[64] = {0x80};
  UpdateBytes(context, kPadding, pad);
  // These 8 bytes fill the buffer to exactly 64 and trigger the last compression, so state then
  // holds the final words.
  UpdateBytes(context, bits, 8);
  for (int i = 0; i < 4; ++i) StoreLe32(digest + 4 * i, context->state[i]);
  // After this the context holds no state and must be passed to Md5Init again before reuse.
  std::memset(context, 0, sizeof(*context));
}

// Upper-case digits; a length of 0 gives an empty string and data is not read.
std::string HexEncode(const void* data, size_t length) {
  static const char kHex[] = "0123456789ABCDEF";
  const auto* p = static_cast<const uint8_t*>(data);
  std::string out(length * 2, '0');
  for (size_t i = 0; i < length; ++i) {
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 15];
  }
  return out;
}

std::string Md5Hex(const void* data, int32_t length) {
  Md5Context ctx;
  Md5Init(&ctx);
  // For zero or negative lengths data is not read, and the result is the digest of the empty
  // message.
  if (length > 0) UpdateBytes(&ctx, static_cast<const uint8_t*>(data), static_cast<size_t>(length));
  uint8_t digest[16];
  Md5Final(&ctx, digest);
  return HexEncode(digest, 16);
}

std::string Md5Hex(std::string_view bytes) {
  Md5Context ctx;
  Md5Init(&ctx);
  // An empty view reaches UpdateBytes with length 0 and leaves the context unchanged.
  UpdateBytes(&ctx, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  uint8_t digest[16];
  Md5Final(&ctx, digest);
  return HexEncode(digest, 16);
}

std::string FileMd5Hex(const std::wstring& path) {
  // Never through a link: a link planted under the name is not opened. An unmapped path fails too.
  platform::files::File file = platform::files::File::Open(path, platform::files::File::Mode::kRead);
  // The text "null" stands for failure. It is never a valid 32-character digest, so callers can
  // compare against it.
  if (!file.valid()) return "null";
  // 1 MiB per read, on the heap rather than the stack.
  constexpr size_t kBlock = 1 << 20;
  std::unique_ptr<char[]> buffer(new char[kBlock]);
  Md5Context ctx;
  Md5Init(&ctx);
  for (;;) {
    const long got = file.Read(buffer.get(), kBlock);
    // A failed read abandons the hash, so a digest of only the bytes read so far is never
    // returned.
    if (got < 0) return "null";
    if (got == 0) break;
    UpdateBytes(&ctx, reinterpret_cast<const uint8_t*>(buffer.get()), static_cast<size_t>(got));
  }
  uint8_t digest[16];
  Md5Final(&ctx, digest);
  return HexEncode(digest, 16);
}

}  // namespace base
