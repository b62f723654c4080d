// Writes small 7z archives for tests, field by field: one solid LZMA2 folder (cut into blocks
// that each reset the dictionary, as a multi-threaded encoder does) under a plain header.
// One field can be given a wrong value while every CRC stays right, and names, attributes and
// CRCs can be anything, so damaged and hostile archives can be made on purpose.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct SevenZipItem {
  enum Kind { kFile, kEmptyFile, kFolder };
  SevenZipItem(std::string name_, std::string data_, Kind kind_ = kFile,
               std::optional<uint32_t> attributes_ = std::nullopt)
      : name(std::move(name_)), data(std::move(data_)), kind(kind_), attributes(attributes_) {}
  std::string name;  // UTF-8, stored as it is
  std::string data;  // kFile only
  Kind kind = kFile;
  std::optional<uint32_t> attributes;
};

// A field written with `delta` added to its value (the CRCs are computed after).
struct SevenZipCorruption {
  std::string field;  // one of SevenZipFields()
  int64_t delta = 0;
  size_t index = 0;  // which one, for fields with one value per file
};

struct SevenZipLayout {
  size_t block_size = 0;            // LZMA2 block (dictionary reset) size; 0: one block
  uint32_t dictionary = 1u << 20;  // declared in the coder properties (rounded up to 2^n or 3*2^n)
  std::optional<SevenZipCorruption> corruption;
};

// The names of the fields a corruption can name.
const std::vector<std::string>& SevenZipFields();

// The archive's bytes.
std::string BuildSevenZip(const std::vector<SevenZipItem>& items, const SevenZipLayout& layout = {});

}  // namespace test_support
