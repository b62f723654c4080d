// MD5 (RFC 1321) and the digest texts built on it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

struct Md5Context {
  uint32_t state[4];    // chaining words A, B, C, D
  uint32_t count[2];    // message length in bits, low word first
  uint8_t buffer[64];   // the pending partial block
};

void Md5Init(Md5Context* context);
void Md5Update(Md5Context* context, const void* data, uint32_t length);
// Pads, writes the 16-byte digest and zeroes the context.
void Md5Final(Md5Context* context, uint8_t digest[16]);
// Compresses one 64-byte block into the chaining words (the length is not counted).
void Md5Transform(Md5Context* context, const uint8_t block[64]);

// Two upper-case hexadecimal digits per byte, high nibble first.
std::string HexEncode(const void* data, size_t length);

// MD5 of the bytes as 32 upper-case hexadecimal characters. A negative length counts as 0.
std::string Md5Hex(const void* data, int32_t length);
std::string Md5Hex(std::string_view bytes);

// MD5 of a file's contents (Windows path) in upper case; "null" when the file cannot be
// opened (a link under the name is never followed) or a read fails part way (never the digest
// of a prefix).
std::string FileMd5Hex(const std::wstring& path);

}  // namespace base
