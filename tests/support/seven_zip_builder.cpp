/*
 * Builds a 7z archive in memory: the data of the kFile items is joined and LZMA2-packed as one
 * stream, the header is written field by field, and a start header locates it. Each field a test
 * may damage passes through one lambda that adds the chosen delta, and every CRC is taken
 * afterwards over the bytes as written, so only that field is wrong.
 */
#include "tests/support/seven_zip_builder.h"

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace test_support {
namespace {

// Little-endian byte writer; Byte keeps only the low 8 bits of what it is given.
class Bytes {
 public:
  void Byte(uint64_t b) { out_.push_back(static_cast<char>(b & 0xFF)); }
  void U32(uint64_t v) {
    for (int i = 0; i < 4; ++i) Byte(v >> (8 * i));
  }
  void U64(uint64_t v) {
    for (int i = 0; i < 8; ++i) Byte(v >> (8 * i));
  }
  // The format's variable-length number, in its shortest form.
  void Number(uint64_t v) {
    // extra counts the bytes after the first; values of 2^56 and up reach 8 and take a 0xFF byte
    // plus all 8 bytes.
    int extra = 0;
    while (extra < 8 && v >= (1ull << (7 * (extra + 1)))) ++extra;
    if (extra == 8) {
      Byte(0xFF);
      U64(v);
      return;
    }
    // The prefix has one leading 1 bit per extra byte, and the high bits of v fill the rest: 300
    // needs 9 bits, so extra is 1, giving 0x80 | 1 = 0x81, then 0x2C.
    const uint8_t prefix = static_cast<uint8_t>(0xFF00 >> extra);
    Byte(prefix | static_cast<uint8_t>(v >> (8 * extra)));
    for (int i = 0; i < extra; ++i) Byte(v >> (8 * i));
  }
  void Append(const std::string& s) { out_ += s; }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

uint32_t Crc(const std::string& s) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// One raw LZMA2 stream per block; every block but the last loses its end marker.
std::string EncodeLzma2(const std::string& data, size_t block_size, uint32_t dictionary) {
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 0);
  // The dictionary is clamped to the library's minimum and 8 MiB here; the size declared in the
  // header is not.
  options.dict_size = std::max<uint32_t>(LZMA_DICT_SIZE_MIN, std::min<uint32_t>(dictionary, 8u << 20));
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  const size_t block = block_size ? block_size : std::max<size_t>(data.size(), 1);
  std::string out;
  for (size_t at = 0; at < data.size() || at == 0; at += block) {
    const size_t n = std::min(block, data.size() - at);
    std::string packed(n + n / 2 + 4096, '\0');
    size_t written = 0;
    if (lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(data.data() + at), n,
                               reinterpret_cast<uint8_t*>(packed.data()), &written, packed.size()) != LZMA_OK) {
      throw std::runtime_error("LZMA2 encoding failed");
    }
    packed.resize(written);
    if (at + n < data.size()) packed.pop_back();  // the end marker
    out += packed;
    if (data.empty()) break;
  }
  return out;
}

// Smallest byte whose size, 2 or 3 times a power of two from 2^12 up, reaches the dictionary: for
// 2^20, byte 15 gives 3 * 2^18, too small, so byte 16. Sizes past 3 * 2^30 get 40.
uint8_t DictionaryByte(uint32_t dictionary) {
  for (uint8_t b = 0; b < 40; ++b) {
    if ((static_cast<uint64_t>(2 | (b & 1)) << (b / 2 + 11)) >= dictionary) return b;
  }
  return 40;
}

// Writes the name as UTF-16 little-endian with a two-byte zero end; the lead byte alone sets the
// sequence length.
void Utf16Name(Bytes& out, const std::string& utf8) {
  for (size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    uint32_t cp;
    int len;
    if (c < 0x80) cp = c, len = 1;
    else if (c < 0xE0) cp = c & 0x1F, len = 2;
    else if (c < 0xF0) cp = c & 0x0F, len = 3;
    else cp = c & 0x07, len = 4;
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += len;
    // Code points from 0x10000 up become a surrogate pair: U+1F600 gives 0xD83D then 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      const uint32_t high = 0xD800 + (cp >> 10), low = 0xDC00 + (cp & 0x3FF);
      out.Byte(high), out.Byte(high >> 8), out.Byte(low), out.Byte(low >> 8);
    } else {
      out.Byte(cp), out.Byte(cp >> 8);
    }
  }
  out.Byte(0), out.Byte(0);
}

// Packs flags most significant bit first, padding the last byte with zeros: {true, false, true}
// gives 0xA0.
void Bits(Bytes& out, const std::vector<bool>& bits) {
  for (size_t i = 0; i < bits.size(); i += 8) {
    uint8_t b = 0;
    for (size_t k = 0; k < 8 && i + k < bits.size(); ++k) {
      if (bits[i + k]) b |= static_cast<uint8_t>(0x80 >> k);
    }
    out.Byte(b);
  }
}

}  // namespace

const std::vector<std::string>& SevenZipFields() {
  static const std::vector<std::string> fields = {
      "next_header_offset", "next_header_size", "pack_pos",       "pack_count",  "pack_size",
      "folder_count",       "coder_count",      "coder_id",       "dictionary",  "unpack_size",
      "substream_count",    "substream_size",   "file_crc",       "file_count",  "empty_stream_size",
      "names_size",         "attribute_size"};
  return fields;
}

std::string BuildSevenZip(const std::vector<SevenZipItem>& items, const SevenZipLayout& layout) {
  // Adds the delta only for the field and index the layout names; the unsigned addition wraps, so
  // a negative delta subtracts.
  auto v = [&](const char* field, uint64_t value, size_t index = 0) {
    const auto& c = layout.corruption;
    if (c && c->field == field && c->index == index) return value + static_cast<uint64_t>(c->delta);
    return value;
  };
  std::string data;
  std::vector<const SevenZipItem*> with_data;
  // Only kFile items carry data, joined in item order into the one packed stream.
  for (const auto& item : items) {
    if (item.kind == SevenZipItem::kFile) {
      data += item.data;
      with_data.push_back(&item);
    }
  }
  const std::string packed = with_data.empty() ? std::string() : EncodeLzma2(data, layout.block_size, layout.dictionary);

  Bytes h;
  h.Byte(0x01);  // Header
  if (!with_data.empty()) {
    h.Byte(0x04);  // MainStreamsInfo
    h.Byte(0x06);  // PackInfo
    h.Number(v("pack_pos", 0));
    h.Number(v("pack_count", 1));
    h.Byte(0x09);
    h.Number(v("pack_size", packed.size()));
    h.Byte(0x00);
    h.Byte(0x07);  // UnpackInfo
    h.Byte(0x0B);
    h.Number(v("folder_count", 1));
    h.Byte(0x00);  // not external
    h.Number(v("coder_count", 1));
    h.Byte(0x21);  // id size 1, with properties
    h.Byte(v("coder_id", 0x21));
    h.Number(1);
    h.Byte(v("dictionary", DictionaryByte(layout.dictionary)));
    h.Byte(0x0C);
    h.Number(v("unpack_size", data.size()));
    h.Byte(0x00);
    h.Byte(0x08);  // SubStreamsInfo
    h.Byte(0x0D);
    h.Number(v("substream_count", with_data.size()));
    // Every size but the last file's is written, and only when there are two or more files.
    if (with_data.size() > 1) {
      h.Byte(0x09);
      for (size_t i = 0; i + 1 < with_data.size(); ++i) h.Number(v("substream_size", with_data[i]->data.size(), i));
    }
    h.Byte(0x0A);
    h.Byte(0x01);  // all defined
    for (size_t i = 0; i < with_data.size(); ++i) h.U32(v("file_crc", Crc(with_data[i]->data), i));
    h.Byte(0x00);
    h.Byte(0x00);
  }
  h.Byte(0x05);  // FilesInfo
  h.Number(v("file_count", items.size()));
  std::vector<bool> empty_stream, empty_file;
  for (const auto& item : items) {
    // One flag per item for having no stream; a second list, for those items only, tells empty
    // files from folders.
    empty_stream.push_back(item.kind != SevenZipItem::kFile);
    if (item.kind != SevenZipItem::kFile) empty_file.push_back(item.kind == SevenZipItem::kEmptyFile);
  }
  if (!empty_file.empty()) {
    h.Byte(0x0E);
    h.Number(v("empty_stream_size", (empty_stream.size() + 7) / 8));
    Bits(h, empty_stream);
    h.Byte(0x0F);
    h.Number((empty_file.size() + 7) / 8);
    Bits(h, empty_file);
  }
  Bytes names;
  names.Byte(0x00);  // not external
  for (const auto& item : items) Utf16Name(names, item.name);
  h.Byte(0x11);
  h.Number(v("names_size", names.str().size()));
  h.Append(names.str());
  std::vector<const SevenZipItem*> attributed;
  for (const auto& item : items) attributed.push_back(item.attributes ? &item : nullptr);
  // Written only when some item has attributes: a flag per item, then the values of the flagged
  // ones.
  if (std::any_of(attributed.begin(), attributed.end(), [](auto* p) { return p != nullptr; })) {
    Bytes a;
    a.Byte(0x00);  // not all defined
    std::vector<bool> defined;
    for (auto* p : attributed) defined.push_back(p != nullptr);
    Bits(a, defined);
    a.Byte(0x00);  // not external
    for (auto* p : attributed) {
      if (p) a.U32(*p->attributes);
    }
    h.Byte(0x15);
    h.Number(v("attribute_size", a.str().size()));
    h.Append(a.str());
  }
  h.Byte(0x00);
  h.Byte(0x00);

  const std::string header = h.str();
  Bytes start;
  // The header follows the packed stream, so its offset is the packed size.
  start.U64(v("next_header_offset", packed.size()));
  start.U64(v("next_header_size", header.size()));
  start.U32(Crc(header));
  Bytes file;
  file.Append(std::string("7z\xBC\xAF\x27\x1C", 6));
  file.Byte(0);
  file.Byte(4);
  // This CRC covers the 20 bytes of the start header, written after any corruption of its offsets.
  file.U32(Crc(start.str()));
  file.Append(start.str());
  file.Append(packed);
  file.Append(header);
  return file.str();
}

}  // namespace test_support
