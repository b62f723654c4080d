// The byte pattern of raw test messages: a message checks itself by its size.
#pragma once

#include <cstddef>
#include <vector>

namespace ipc_peer {

inline char PatternByte(std::size_t size, std::size_t i) {
  return static_cast<char>((i * 131 + size * 7 + (i >> 8)) & 0xFF);
}

inline std::vector<char> MakePattern(std::size_t size) {
  std::vector<char> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = PatternByte(size, i);
  return bytes;
}

inline bool CheckPattern(const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] != PatternByte(size, i)) return false;
  }
  return true;
}

}  // namespace ipc_peer
