/*
 * Checks one fuzz input. ReadArchive parses the bytes as a 7z container, CheckArchive tests the
 * parsed archive against the input size, MakePlan builds an extraction plan, and CheckPlan tests
 * that plan against the archive. An input that is rejected passes only if its failure carries a
 * message. The result is the first problem found, or an empty string.
 */
#include "tests/platform/archive/fuzz/container_check.h"

#include "platform/archive/pn7z/byte_source.h"
#include "platform/archive/pn7z/extraction_plan.h"
#include "platform/archive/pn7z/sevenzip_reader.h"

namespace pn7z_fuzz {
namespace {

// The second test is size <= limit - offset, made only after offset <= limit, so the sum cannot
// wrap. For example, offset 10 with size UINT64_MAX and limit 100 is rejected, although the sum
// would wrap to 9.
bool Within(uint64_t offset, uint64_t size, uint64_t limit) { return offset <= limit && size <= limit - offset; }

std::string CheckArchive(const pn7z::sevenzip::Archive& a, uint64_t file_size) {
  for (const auto& p : a.packs) {
    if (!Within(p.offset, p.size, file_size)) return "a pack stream outside the file";
  }
  for (const auto& f : a.folders) {
    // main_output indexes unpack_sizes, so it must be below that vector's size.
    if (f.coders.empty() || f.unpack_sizes.empty() || f.main_output >= f.unpack_sizes.size()) return "a bad folder";
    if (f.first_pack + f.packed_inputs.size() > a.packs.size()) return "a folder past the pack streams";
  }
  // next[f] is where the next file of folder f must start. For sizes 5 and 7 the offsets must be 0
  // and then 5, and next becomes 12: no gaps and no overlaps.
  std::vector<uint64_t> next(a.folders.size(), 0);
  for (const auto& e : a.entries) {
    // Entries without a stream, such as empty files and folders, take no bytes in any folder.
    if (!e.has_stream) continue;
    if (e.folder >= a.folders.size()) return "a file in no folder";
    if (e.offset != next[e.folder]) return "files of a folder out of order";
    if (!Within(e.offset, e.size, a.folders[e.folder].size())) return "a file outside its folder";
    next[e.folder] = e.offset + e.size;
  }
  return {};
}

std::string CheckPlan(const pn7z::sevenzip::Archive& a, const pn7z::ExtractionPlan& plan) {
  if (plan.folders.size() != a.folders.size() || plan.files.size() != a.entries.size()) return "plan sizes differ";
  for (size_t f = 0; f < plan.folders.size(); ++f) {
    const auto& folder = plan.folders[f];
    // This indexing relies on CheckArchive having passed first. Every part of the folder is
    // bounded by this first pack stream.
    const auto& pack = a.packs[a.folders[f].first_pack];
    uint64_t out = 0;
    for (const auto& part : folder.parts) {
      // The parts must run one after another from offset 0, and none may be empty.
      if (part.unpacked_offset != out || part.unpacked_size == 0) return "parts do not tile their folder";
      if (part.packed_offset < pack.offset || !Within(part.packed_offset - pack.offset, part.packed_size, pack.size)) {
        return "a part outside its pack stream";
      }
      out += part.unpacked_size;
    }
    // A folder that no file uses may be left uncovered.
    if (!folder.files.empty() && out != folder.size) return "parts do not cover their folder";
  }
  for (const auto& file : plan.files) {
    if (file.path.empty()) return "a file without a name";
    for (const auto& c : file.path) {
      // Every path component must be non-empty, neither "." nor "..", and free of both separators,
      // so the joined path stays below the destination.
      if (c.empty() || c == "." || c == ".." || c.find_first_of("/\\") != std::string::npos) return "an unsafe name";
    }
    if (file.has_data && (file.size == 0 || !Within(file.offset, file.size, plan.folders[file.folder].size))) {
      return "a file outside its folder";
    }
  }
  return {};
}

}  // namespace

std::string CheckContainer(const uint8_t* data, size_t size, bool check_crcs) {
  pn7z::MemorySource source(data, size);
  pn7z::sevenzip::ReaderOptions options;
  options.check_header_crcs = check_crcs;
  // The header size is capped at 1 MiB.
  options.max_header_size = 1 << 20;
  pn7z::sevenzip::Archive archive;
  const auto read = pn7z::sevenzip::ReadArchive(source, options, &archive);
  if (read.status != pn7z::sevenzip::ReadStatus::kOk) {
    if (read.message.empty()) return "a failure without a message";
    return {};
  }
  if (auto wrong = CheckArchive(archive, size); !wrong.empty()) return wrong;
  pn7z::ExtractionPlan plan;
  pn7z::ExtractError error;
  const auto planned = pn7z::MakePlan(source, archive, &plan, &error);
  if (planned == pn7z::PlanStatus::kFailed && error.message.empty()) return "a failed plan without a message";
  // A plan that did not succeed passes without further checks, once a kFailed status has shown it
  // carries a message.
  if (planned != pn7z::PlanStatus::kOk) return {};
  return CheckPlan(archive, plan);
}

}  // namespace pn7z_fuzz
