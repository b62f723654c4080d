/*
 * Encrypts and decrypts byte strings with XXTEA. Bytes are packed little-endian into 32-bit words,
 * one word holding the plaintext length is appended, and the whole vector is enciphered as a
 * single block. Decryption runs the rounds backwards and then requires the trailing length to fit
 * the word count; this is the only check that the key matched. The Base64 wrappers turn any
 * failure into an empty string.
 */
#include "libs/xxtea/xxtea.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/text/base64.h"

namespace base {
namespace {

constexpr uint32_t kDelta = 0x9E3779B9;

struct Key {
  uint32_t k[4];
};

// Takes at most 16 bytes and zeroes everything from the first NUL on, so "ab\0cd" and "ab" give
// the same key. The bytes then form four little-endian words.
Key MakeKey(std::string_view text) {
  uint8_t bytes[16] = {};
  std::memcpy(bytes, text.data(), std::min<size_t>(text.size(), 16));
  if (auto* nul = static_cast<uint8_t*>(std::memchr(bytes, 0, 16))) {
    std::memset(nul, 0, static_cast<size_t>(bytes + 16 - nul));
  }
  Key key;
  for (int i = 0; i < 4; ++i) {
    // The top byte is cast first because a uint8_t promotes to int, and shifting a high byte into
    // bit 31 of an int would overflow.
    key.k[i] = bytes[4 * i] | (bytes[4 * i + 1] << 8) | (bytes[4 * i + 2] << 16) |
               (static_cast<uint32_t>(bytes[4 * i + 3]) << 24);
  }
  return key;
}

std::vector<uint32_t> ToWords(std::string_view data, size_t extra) {
  // Rounds up to whole words, e.g. 5 bytes give 2 words, then adds `extra` zero words.
  std::vector<uint32_t> v((data.size() + 3) / 4 + extra, 0);
  for (size_t i = 0; i < data.size(); ++i) {
    v[i / 4] |= static_cast<uint32_t>(static_cast<uint8_t>(data[i])) << (8 * (i % 4));
  }
  return v;
}

std::string ToBytes(const std::vector<uint32_t>& v, size_t length) {
  std::string out(length, '\0');
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<char>(v[i / 4] >> (8 * (i % 4)));
  return out;
}

inline uint32_t Mx(uint32_t sum, uint32_t y, uint32_t z, size_t p, uint32_t e, const Key& key) {
  return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (key.k[(p & 3) ^ e] ^ z));
}

void Encrypt(std::vector<uint32_t>& v, const Key& key) {
  const size_t n = v.size();
  // Shorter vectors get more rounds: n = 2 gives 6 + 26 = 32, n = 14 gives 9. Here n is at least
  // 2, because a length word follows non-empty data.
  uint32_t rounds = 6 + 52 / static_cast<uint32_t>(n);
  uint32_t sum = 0, z = v[n - 1], y;
  do {
    sum += kDelta;
    uint32_t e = (sum >> 2) & 3;
    size_t p;
    for (p = 0; p < n - 1; ++p) {
      y = v[p + 1];
      z = v[p] += Mx(sum, y, z, p, e, key);
    }
    y = v[0];
    z = v[n - 1] += Mx(sum, y, z, p, e, key);
  } while (--rounds);
}

void Decrypt(std::vector<uint32_t>& v, const Key& key) {
  const size_t n = v.size();
  uint32_t rounds = 6 + 52 / static_cast<uint32_t>(n);
  // Starts from the sum the last encryption round reached and steps back one kDelta per round.
  uint32_t sum = rounds * kDelta, y = v[0], z;
  do {
    uint32_t e = (sum >> 2) & 3;
    size_t p;
    // Goes through the words in reverse; p ends at 0 for the wrap-around step on v[0].
    for (p = n - 1; p > 0; --p) {
      z = v[p - 1];
      y = v[p] -= Mx(sum, y, z, p, e, key);
    }
    z = v[n - 1];
    y = v[0] -= Mx(sum, y, z, p, e, key);
    sum -= kDelta;
  } while (--rounds);
}

}  // namespace

std::optional<std::string> XxteaEncrypt(std::string_view data, std::string_view key) {
  // Larger sizes could not be stored in the 32-bit length word.
  if (data.empty() || data.size() > 0xFFFFFFF0u) return std::nullopt;
  std::vector<uint32_t> v = ToWords(data, 1);
  v.back() = static_cast<uint32_t>(data.size());
  Encrypt(v, MakeKey(key));
  return ToBytes(v, v.size() * 4);
}

std::optional<std::string> XxteaDecrypt(std::string_view data, std::string_view key) {
  if (data.empty()) return std::nullopt;
  std::vector<uint32_t> v = ToWords(data, 0);
  if (v.size() >= 2) Decrypt(v, MakeKey(key));
  // The length word must name between 4(n-1)-3 and 4(n-1) bytes. E.g. 12 input bytes give n = 3
  // and limit 8, so m must be 5..8. A single word, which is never decrypted, gives limit 0 and is
  // refused.
  const uint64_t limit = 4 * (static_cast<uint64_t>(v.size()) - 1);
  const uint64_t m = v.back();
  if (limit < 3 || m < limit - 3 || m > limit) return std::nullopt;
  return ToBytes(v, static_cast<size_t>(m));
}

std::string XxteaEncryptToBase64(std::string_view value, std::string_view key) {
  std::optional<std::string> bytes = XxteaEncrypt(value, key);
  return bytes ? platform::text::Base64Encode(*bytes) : std::string();
}

std::string XxteaDecryptFromBase64(std::string_view text, std::string_view key) {
  std::optional<std::string> bytes = platform::text::Base64DecodeGroups(text);
  // Text that does not decode, text that decodes to nothing and a key that does not fit all give
  // the same empty string.
  if (!bytes || bytes->empty()) return {};
  std::optional<std::string> plain = XxteaDecrypt(*bytes, key);
  return plain ? *plain : std::string();
}

}  // namespace base
