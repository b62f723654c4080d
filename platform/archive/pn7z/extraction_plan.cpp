#include "platform/archive/pn7z/extraction_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "platform/archive/pn7z/coder_methods.h"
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

// The methods of the archive's folders, for the choice of a path.
struct MethodSurvey {
  bool all_parallel = true;
  bool any_libarchive = false;
  std::string own_method;         // the first method only this path decodes
  std::string libarchive_method;  // the first method only libarchive decodes
};

// A folder that is not LZMA2 (with or without BCJ): decoded here as one stream, left to
// libarchive, or (a coder no path decodes) a failure that names it.
bool SurveyOtherFolder(const sevenzip::Folder& f, PlannedFolder* pf, MethodSurvey* survey, ExtractError* error) {
  survey->all_parallel = false;
  MaybeError damaged;
  pf->stream = ClassifyStream(f, &damaged);
  if (damaged) {
    *error = *damaged;
    return false;
  }
  for (const auto& c : f.coders) {
    const Method m = MethodOf(c.id);
    if (LibarchiveReads(m)) continue;
    if (!pf->stream) {
      // A method decoded here, over one it is not decoded with: both are named.
      std::string text = UnsupportedMethodText(c.id);
      if (m == Method::kArm64 || m == Method::kDeflate64) {
        for (const auto& other : f.coders) {
          if (&other != &c) text += " with " + MethodName(other.id);
        }
      }
      *error = {PN7Z_E_READ, text};
      return false;
    }
    if (survey->own_method.empty()) survey->own_method = MethodName(c.id);
  }
  if (!pf->stream && survey->libarchive_method.empty()) {
    // The coder that keeps the folder from this path (BCJ2, PPMd), for the message.
    for (const auto& c : f.coders) {
      if (!StreamDecodes(MethodOf(c.id))) {
        survey->libarchive_method = MethodName(c.id);
        break;
      }
    }
  }
  survey->any_libarchive |= !pf->stream;
  return true;
}

// Folders libarchive reads leave the archive to it, unless another folder needs a decoder
// only this path has; a coder no path decodes fails the archive by its name.
PlanStatus ChooseFolderPaths(const sevenzip::Archive& archive, ExtractionPlan* plan, MethodSurvey* survey,
                             ExtractError* error) {
  for (const auto& f : archive.folders) {
    PlannedFolder pf;
    uint32_t lzma2 = 0;
    if (!Classify(f, &pf.bcj, &lzma2) && !SurveyOtherFolder(f, &pf, survey, error)) return PlanStatus::kFailed;
    plan->folders.push_back(std::move(pf));
  }
  if (survey->own_method.empty() && !survey->all_parallel) return PlanStatus::kUnsupported;
  if (!survey->own_method.empty() && survey->any_libarchive) {
    *error = {PN7Z_E_READ, "unsupported compression method: " + survey->own_method + " together with " +
                               (survey->libarchive_method.empty() ? std::string("other methods")
                                                                  : survey->libarchive_method) +
                               " in one archive"};
    return PlanStatus::kFailed;
  }
  return PlanStatus::kOk;
}

// Sizes, checksum and parts of one folder: a stream folder is one part, an LZMA2 folder splits
// at its dictionary resets.
bool SplitFolder(const ByteSource& source, const sevenzip::Archive& archive, const sevenzip::Folder& f,
                 PlannedFolder* pf, ExtractError* error) {
  pf->size = f.size();
  pf->crc = f.crc;
  const auto& pack = archive.packs[f.first_pack];
  if (pf->stream) {
    if (f.substreams > 0 && pf->size > 0) pf->parts.push_back({pack.offset, pack.size, 0, pf->size});
    return true;
  }
  uint32_t lzma2 = 0;
  bool bcj = false;
  Classify(f, &bcj, &lzma2);
  auto dictionary = Lzma2Dictionary(f.coders[lzma2]);
  if (!dictionary) {
    *error = {PN7Z_E_READ, "archive damaged: bad LZMA2 properties"};
    return false;
  }
  pf->dictionary = *dictionary;
  const uint64_t lzma2_size = f.unpack_sizes[lzma2];
  if (pf->bcj && lzma2_size != pf->size) {
    *error = {PN7Z_E_READ, "archive damaged: filter sizes differ"};
    return false;
  }
  if (f.substreams == 0) return true;
  if (auto e = PlanLzma2(source, pack.offset, pack.size, lzma2_size, &pf->parts)) {
    *error = *e;
    return false;
  }
  return true;
}

// One entry as a planned file; false (with `error`) for an unsafe name, a link or a special file.
bool PlanEntry(const sevenzip::Entry& e, PlannedFile* file, ExtractError* error) {
  if (!SplitEntryName(e.name, &file->path)) {
    *error = {PN7Z_E_UNSAFE_ENTRY, "unsafe entry: " + e.name};
    return false;
  }
  file->name = JoinComponents(file->path, file->path.size());
  const uint32_t attributes = e.attributes.value_or(0);
  const bool unix_mode = (attributes & sevenzip::kAttributeUnixExtension) != 0;
  const uint32_t st_mode = attributes >> 16;
  // Links (a Unix link or a Windows reparse point) and special files are never extracted.
  const bool special = unix_mode && !S_ISREG(st_mode) && !S_ISDIR(st_mode);
  if (special || (attributes & sevenzip::kAttributeReparsePoint)) {
    *error = {PN7Z_E_UNSAFE_ENTRY, "unsafe entry: " + e.name + " (a link or special file)"};
    return false;
  }
  file->is_folder = e.is_folder;
  file->mode = FileMode(unix_mode, st_mode);
  file->mtime = e.mtime;
  if (e.has_stream) {
    file->has_data = e.size > 0;
    file->folder = e.folder;
    file->offset = e.offset;
    file->size = e.size;
    file->crc = e.crc;
  }
  return true;
}

PlanStatus PlanEntries(const sevenzip::Archive& archive, const std::string& own_method, ExtractionPlan* plan,
                       ExtractError* error) {
  std::unordered_set<std::string> names;
  names.reserve(archive.entries.size());
  for (const auto& e : archive.entries) {
    PlannedFile file;
    if (!PlanEntry(e, &file, error)) return PlanStatus::kFailed;
    // The same name twice is left to libarchive, which writes both in order, unless it cannot
    // read the archive's methods.
    if (!names.insert(file.name).second) {
      if (own_method.empty()) return PlanStatus::kUnsupported;
      *error = {PN7Z_E_READ, "unsupported compression method: " + own_method + " in an archive that holds " +
                                 file.name + " twice"};
      return PlanStatus::kFailed;
    }
    plan->files.push_back(std::move(file));
  }
  return PlanStatus::kOk;
}

// Puts each file with data in its folder's output list and marks the files that span parts.
void PlaceFiles(ExtractionPlan* plan) {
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
}

}  // namespace

PlanStatus MakePlan(const ByteSource& source, const sevenzip::Archive& archive, ExtractionPlan* plan,
                    ExtractError* error) {
  plan->files.clear();
  plan->folders.clear();
  MethodSurvey survey;
  if (PlanStatus status = ChooseFolderPaths(archive, plan, &survey, error); status != PlanStatus::kOk) {
    return status;
  }
  for (size_t i = 0; i < archive.folders.size(); ++i) {
    if (!SplitFolder(source, archive, archive.folders[i], &plan->folders[i], error)) return PlanStatus::kFailed;
  }
  if (PlanStatus status = PlanEntries(archive, survey.own_method, plan, error); status != PlanStatus::kOk) {
    return status;
  }
  PlaceFiles(plan);
  return PlanStatus::kOk;
}

}  // namespace pn7z
