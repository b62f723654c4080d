#include "platform/archive/pn7z/extraction_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "platform/archive/pn7z/disk_writer.h"
#include "platform/archive/pn7z/entry_path.h"
#include "platform/archive/pn7z/pn7z_api.h"

namespace pn7z {
namespace {

const std::vector<uint8_t> kLzma2Id = {0x21};
const std::vector<uint8_t> kBcjX86Id = {0x03, 0x03, 0x01, 0x03};

bool IsSimple(const sevenzip::Coder& c) { return c.in_streams == 1 && c.out_streams == 1; }

// LZMA2's one-byte dictionary size: 2 or 3 times a power of two, 40 for 4 GiB - 1.
std::optional<uint64_t> Lzma2Dictionary(const sevenzip::Coder& c) {
  if (c.properties.size() != 1 || c.properties[0] > 40) return std::nullopt;
  const uint8_t b = c.properties[0];
  if (b == 40) return 0xFFFFFFFFull;
  return static_cast<uint64_t>(2 | (b & 1)) << (b / 2 + 11);
}

// Whether the folder is LZMA2 alone or the x86 filter fed by LZMA2, and which coder is LZMA2.
bool Classify(const sevenzip::Folder& f, bool* bcj, uint32_t* lzma2) {
  if (f.packed_inputs.size() != 1) return false;
  for (const auto& c : f.coders) {
    if (!IsSimple(c)) return false;
  }
  if (f.coders.size() == 1) {
    *bcj = false;
    *lzma2 = 0;
    return f.coders[0].id == kLzma2Id;
  }
  if (f.coders.size() != 2 || f.bind_pairs.size() != 1) return false;
  // With simple coders, coder i has input i and output i.
  const uint32_t filter = f.main_output, inner = 1 - filter;
  if (f.coders[filter].id != kBcjX86Id || !f.coders[filter].properties.empty() || f.coders[inner].id != kLzma2Id) {
    return false;
  }
  if (f.bind_pairs[0].in_index != filter || f.bind_pairs[0].out_index != inner || f.packed_inputs[0] != inner) {
    return false;
  }
  *bcj = true;
  *lzma2 = inner;
  return true;
}

}  // namespace

PlanStatus MakePlan(const ByteSource& source, const sevenzip::Archive& archive, ExtractionPlan* plan,
                    ExtractError* error) {
  plan->files.clear();
  plan->folders.clear();
  for (const auto& f : archive.folders) {
    PlannedFolder pf;
    uint32_t lzma2 = 0;
    if (!Classify(f, &pf.bcj, &lzma2)) return PlanStatus::kUnsupported;
    auto dictionary = Lzma2Dictionary(f.coders[lzma2]);
    if (!dictionary) {
      *error = {PN7Z_E_READ, "archive damaged: bad LZMA2 properties"};
      return PlanStatus::kFailed;
    }
    pf.dictionary = *dictionary;
    pf.size = f.size();
    pf.crc = f.crc;
    const uint64_t lzma2_size = f.unpack_sizes[lzma2];
    if (pf.bcj && lzma2_size != pf.size) {
      *error = {PN7Z_E_READ, "archive damaged: filter sizes differ"};
      return PlanStatus::kFailed;
    }
    if (f.substreams > 0) {
      const auto& pack = archive.packs[f.first_pack];
      if (auto e = PlanLzma2(source, pack.offset, pack.size, lzma2_size, &pf.parts)) {
        *error = *e;
        return PlanStatus::kFailed;
      }
    }
    plan->folders.push_back(std::move(pf));
  }

  std::unordered_set<std::string> names;
  names.reserve(archive.entries.size());
  for (const auto& e : archive.entries) {
    PlannedFile file;
    if (!SplitEntryName(e.name, &file.path)) {
      *error = {PN7Z_E_UNSAFE_ENTRY, "unsafe entry: " + e.name};
      return PlanStatus::kFailed;
    }
    file.name = JoinComponents(file.path, file.path.size());
    const uint32_t attributes = e.attributes.value_or(0);
    const bool unix_mode = (attributes & sevenzip::kAttributeUnixExtension) != 0;
    const uint32_t st_mode = attributes >> 16;
    // Links (a Unix link or a Windows reparse point) and special files are never extracted.
    const bool special = unix_mode && !S_ISREG(st_mode) && !S_ISDIR(st_mode);
    if (special || (attributes & sevenzip::kAttributeReparsePoint)) {
      *error = {PN7Z_E_UNSAFE_ENTRY, "unsafe entry: " + e.name + " (a link or special file)"};
      return PlanStatus::kFailed;
    }
    file.is_folder = e.is_folder;
    // The same name twice is left to libarchive, which writes both in order.
    if (!names.insert(file.name).second) return PlanStatus::kUnsupported;
    file.mode = FileMode(unix_mode, st_mode);
    file.mtime = e.mtime;
    if (e.has_stream) {
      file.has_data = e.size > 0;
      file.folder = e.folder;
      file.offset = e.offset;
      file.size = e.size;
      file.crc = e.crc;
    }
    plan->files.push_back(std::move(file));
  }

  for (uint32_t i = 0; i < plan->files.size(); ++i) {
    PlannedFile& file = plan->files[i];
    if (!file.has_data) continue;
    PlannedFolder& folder = plan->folders[file.folder];
    folder.files.push_back(i);
    // A file is shared when its first and last bytes are in different parts.
    auto part_of = [&](uint64_t at) {
      auto it = std::upper_bound(folder.parts.begin(), folder.parts.end(), at,
                                 [](uint64_t v, const Lzma2Part& p) { return v < p.unpacked_offset; });
      return it - folder.parts.begin();
    };
    file.shared = part_of(file.offset) != part_of(file.offset + file.size - 1);
  }
  return PlanStatus::kOk;
}

}  // namespace pn7z
