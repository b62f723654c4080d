// The coder methods of 7z folders by their ids: their names for messages, and which of them
// the libarchive path reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pn7z {

enum class Method {
  kCopy,
  kLzma,
  kLzma2,
  kDeflate,
  kDeflate64,
  kBzip2,
  kPpmd,
  kBcjX86,
  kBcj2,
  kPpc,
  kIa64,
  kArm,
  kArmThumb,
  kSparc,
  kArm64,
  kRiscV,
  kDelta,
  kAes,
  kUnknown,
};

Method MethodOf(const std::vector<uint8_t>& id);

// "ARM64", "7zAES (encrypted archive)", or "id 0x0C" for an id not known here.
std::string MethodName(const std::vector<uint8_t>& id);

// The message for a coder no path of the tool decodes: "unsupported compression method: RISCV",
// "unsupported compression method id 0x0C".
std::string UnsupportedMethodText(const std::vector<uint8_t>& id);

// Whether libarchive decodes coders of this method in a 7z folder.
bool LibarchiveReads(Method method);

}  // namespace pn7z
