/*
 * Maps 7z coder method ids, compared as whole byte sequences, to the Method enum, a display name
 * and whether libarchive reads that method. One static table, built on first use, serves every
 * lookup through a linear scan.
 */
#include "platform/archive/pn7z/coder_methods.h"

#include <cstdio>

namespace pn7z {
namespace {

struct Known {
  std::vector<uint8_t> id;
  Method method;
  const char* name;
  bool libarchive;
};

// A function-local static is initialised once, and C++ makes that first initialisation
// thread-safe.
const std::vector<Known>& Table() {
  static const std::vector<Known> table = {
      {{0x00}, Method::kCopy, "Copy", true},
      {{0x03, 0x01, 0x01}, Method::kLzma, "LZMA", true},
      {{0x21}, Method::kLzma2, "LZMA2", true},
      {{0x04, 0x01, 0x08}, Method::kDeflate, "Deflate", true},
      {{0x04, 0x01, 0x09}, Method::kDeflate64, "Deflate64", false},
      {{0x04, 0x02, 0x02}, Method::kBzip2, "BZip2", true},
      {{0x03, 0x04, 0x01}, Method::kPpmd, "PPMd", true},
      {{0x03, 0x03, 0x01, 0x03}, Method::kBcjX86, "BCJ", true},
      {{0x03, 0x03, 0x01, 0x1B}, Method::kBcj2, "BCJ2", true},
      {{0x03, 0x03, 0x02, 0x05}, Method::kPpc, "PPC", true},
      {{0x03, 0x03, 0x04, 0x01}, Method::kIa64, "IA64", true},
      {{0x03, 0x03, 0x05, 0x01}, Method::kArm, "ARM", true},
      {{0x03, 0x03, 0x07, 0x01}, Method::kArmThumb, "ARMT", true},
      {{0x03, 0x03, 0x08, 0x05}, Method::kSparc, "SPARC", true},
      {{0x0A}, Method::kArm64, "ARM64", false},
      {{0x0B}, Method::kRiscV, "RISCV", false},
      {{0x03}, Method::kDelta, "Delta", true},
      {{0x06, 0xF1, 0x07, 0x01}, Method::kAes, "7zAES (encrypted archive)", false},
  };
  return table;
}

const Known* Find(const std::vector<uint8_t>& id) {
  for (const auto& k : Table()) {
    // Matches exact ids only: an id that is a prefix of a longer one does not match it.
    if (k.id == id) return &k;
  }
  return nullptr;
}

}  // namespace

Method MethodOf(const std::vector<uint8_t>& id) {
  const Known* k = Find(id);
  return k ? k->method : Method::kUnknown;
}

std::string MethodName(const std::vector<uint8_t>& id) {
  if (const Known* k = Find(id)) return k->name;
  // Unknown ids print as upper-case hex, e.g. {0x12, 0xAB} gives "id 0x12AB"; an empty id gives
  // "id 0x(empty)".
  std::string hex = "id 0x";
  for (uint8_t b : id) {
    char digits[3];
    // Three chars hold the two digits plus the terminator, which is all a uint8_t needs.
    std::snprintf(digits, sizeof(digits), "%02X", b);
    hex += digits;
  }
  if (id.empty()) hex += "(empty)";
  return hex;
}

std::string UnsupportedMethodText(const std::vector<uint8_t>& id) {
  // A known name follows a colon and an unknown id a space, e.g. "unsupported compression method:
  // Deflate64".
  return std::string("unsupported compression method") + (Find(id) ? ": " : " ") + MethodName(id);
}

bool LibarchiveReads(Method method) {
  // kUnknown, and any method missing from the table, gives false.
  for (const auto& k : Table()) {
    if (k.method == method) return k.libarchive;
  }
  return false;
}

}  // namespace pn7z
