// What the parallel path will do with a 7z archive, decided before anything is written: each
// folder coded with LZMA2 (alone or under the x86 BCJ filter) split into parts at its
// dictionary resets, or (in an archive with a method libarchive cannot read: ARM64, Deflate64)
// decoded as one stream; and each entry checked (a safe name, a file or a folder, once) and
// placed in its folder's output.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/archive/pn7z/byte_source.h"
#include "platform/archive/pn7z/extract_error.h"
#include "platform/archive/pn7z/lzma2_plan.h"
#include "platform/archive/pn7z/sevenzip_reader.h"
#include "platform/archive/pn7z/stream_folder.h"

namespace pn7z {

struct PlannedFile {
  std::vector<std::string> path;  // components below the destination
  std::string name;               // '/'-joined, for messages
  bool is_folder = false;
  mode_t mode = 0644;
  std::optional<uint64_t> mtime;
  // Files with data: where it is, and whether more than one part writes it.
  bool has_data = false;
  uint32_t folder = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  std::optional<uint32_t> crc;
  bool shared = false;
};

struct PlannedFolder {
  bool bcj = false;          // the x86 filter runs over the LZMA2 output
  uint64_t size = 0;         // its output
  uint64_t dictionary = 0;   // from the LZMA2 properties
  std::optional<uint32_t> crc;
  std::vector<Lzma2Part> parts;  // a stream folder: one part, the whole folder
  std::optional<StreamCoding> stream;
  std::vector<uint32_t> files;  // indexes into ExtractionPlan::files, in output order
};

struct ExtractionPlan {
  std::vector<PlannedFile> files;
  std::vector<PlannedFolder> folders;
};

enum class PlanStatus { kOk, kUnsupported, kFailed };

// Plans `archive` (read from `source`). kUnsupported: leave it to libarchive; kFailed: `error`
// says why (damage, an unsafe entry, a method no path decodes).
PlanStatus MakePlan(const ByteSource& source, const sevenzip::Archive& archive, ExtractionPlan* plan,
                    ExtractError* error);

}  // namespace pn7z
