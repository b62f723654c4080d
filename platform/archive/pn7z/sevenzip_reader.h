// Reader of the 7z container (the published 7z format): signature and start header, next
// header (plain or packed with LZMA), streams, folders and coders, substream sizes and CRCs,
// and the file list. It reads structure only; decoding the folders is the caller's. Every size,
// count and offset is checked against the file and the header before use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/archive/pn7z/byte_source.h"

namespace pn7z::sevenzip {

struct PackStream {
  uint64_t offset = 0;  // from the start of the file
  uint64_t size = 0;
};

struct Coder {
  std::vector<uint8_t> id;
  uint32_t in_streams = 1;  // packed side
  uint32_t out_streams = 1;
  std::vector<uint8_t> properties;
};

struct BindPair {
  uint32_t in_index = 0;   // a coder's input ...
  uint32_t out_index = 0;  // ... fed by this coder output
};

struct Folder {
  std::vector<Coder> coders;
  std::vector<BindPair> bind_pairs;
  std::vector<uint32_t> packed_inputs;  // coder input fed by each of the folder's pack streams
  std::vector<uint64_t> unpack_sizes;   // one per coder output
  uint32_t main_output = 0;             // the output no bind pair consumes
  uint32_t first_pack = 0;              // index of its first stream in Archive::packs
  std::optional<uint32_t> crc;
  uint64_t substreams = 1;
  uint64_t size() const { return unpack_sizes[main_output]; }
  // The coder and its first input or output index for a folder-wide stream index.
  uint32_t CoderOfInput(uint32_t in_index) const;
  uint32_t CoderOfOutput(uint32_t out_index) const;
};

struct Entry {
  std::string name;  // UTF-8, as stored (separators not yet checked)
  bool has_stream = false;
  bool is_folder = false;
  std::optional<uint32_t> attributes;
  std::optional<uint64_t> mtime;  // Windows FILETIME
  // For an entry with a stream: where its bytes are in its folder's output.
  uint32_t folder = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  std::optional<uint32_t> crc;
};

struct Archive {
  std::vector<PackStream> packs;
  std::vector<Folder> folders;
  std::vector<Entry> entries;
};

enum class ReadStatus {
  kOk,
  kNotSevenZip,  // no 7z signature
  kUnsupported,  // valid as far as read, but uses what this reader does not handle
  kDamaged,      // fails a CRC or a bounds check
  kUndecodable,  // a header packed with a method no path of the tool decodes (an encrypted one)
};

struct ReadResult {
  ReadStatus status = ReadStatus::kOk;
  std::string message;
};

struct ReaderOptions {
  bool check_header_crcs = true;        // off only to let a fuzzer reach the parser
  uint64_t max_header_size = 16 << 20;  // larger (decoded) headers are left to libarchive
};

ReadResult ReadArchive(const ByteSource& source, const ReaderOptions& options, Archive* archive);

// Windows attribute bits the extraction looks at.
constexpr uint32_t kAttributeDirectory = 0x10;
constexpr uint32_t kAttributeReparsePoint = 0x400;
constexpr uint32_t kAttributeUnixExtension = 0x8000;  // the high 16 bits hold st_mode

}  // namespace pn7z::sevenzip
