/*
 * Wraps the archive tool's shared library. Load checks that the file exists, loads it, matches its
 * interface version and stores the extract and create entry points as untyped pointers. Extract
 * and Create cast them back to their function types. They turn the C-style result code and message
 * buffer into an optional ArchiveError, where nullopt means success.
 */
#include "platform/archive/archive_kit.h"

#include "platform/archive/pn7z/pn7z_api.h"
#include "platform/dynlib/dynamic_library.h"

namespace platform::archive {

std::optional<ArchiveTool> ArchiveTool::Load(const std::filesystem::path& library, ArchiveError* error) {
  std::error_code ec;
  // A directory, or a status check that fails, is also reported as not found, since ec is not
  // inspected.
  if (!std::filesystem::is_regular_file(library, ec)) {
    if (error) *error = {2, "archive tool not found: " + library.string()};
    return std::nullopt;
  }
  std::string why;
  dynlib::DynamicLibrary lib = dynlib::DynamicLibrary::Load(library, &why);
  if (!lib.loaded()) {
    if (error) *error = {193, "archive tool not loadable: " + why};
    return std::nullopt;
  }
  auto version = reinterpret_cast<pn7z_version_fn>(lib.Symbol("pn7z_version"));
  ArchiveTool tool;
  tool.extract_ = lib.Symbol("pn7z_extract_ex");
  tool.create_ = lib.Symbol("pn7z_create");
  // A library reporting any other interface version is refused, so the function types used in the
  // casts below are the ones this header declares.
  if (!version || version() != PN7Z_INTERFACE_VERSION || !tool.extract_ || !tool.create_) {
    if (error) *error = {127, "archive tool has no usable interface"};
    return std::nullopt;
  }
  return tool;
}

std::optional<ArchiveError> ArchiveTool::Extract(const std::filesystem::path& archive,
                                                 const std::filesystem::path& destination) const {
  return Extract(archive, destination, ExtractOptions{}, nullptr);
}

std::optional<ArchiveError> ArchiveTool::Extract(const std::filesystem::path& archive,
                                                 const std::filesystem::path& destination,
                                                 const ExtractOptions& options, ExtractStats* stats) const {
  // Zero fields are passed on as zero, leaving the tool's own defaults.
  pn7z_extract_options limits{};
  limits.memory_budget = options.memory_budget;
  limits.threads = options.threads;
  pn7z_extract_stats done{};
  // Zero-filled, so the message is an empty string if the tool writes nothing.
  char message[512] = {};
  int code = reinterpret_cast<pn7z_extract_ex_fn>(extract_)(archive.c_str(), destination.c_str(), &limits, &done,
                                                            message, sizeof(message));
  // Stats are reported even when the extraction fails.
  if (stats) *stats = {done.parallel != 0, done.parts, done.workers, done.peak_decoder_memory};
  if (code == PN7Z_OK) return std::nullopt;
  return ArchiveError{code, message};
}

std::optional<ArchiveError> ArchiveTool::Create(
    const std::filesystem::path& archive, const std::vector<std::pair<std::filesystem::path, std::string>>& files) const {
  // The path strings stay alive in sources until the call returns, because source_ptrs points into
  // them.
  std::vector<std::string> sources;
  std::vector<const char*> source_ptrs, name_ptrs;
  sources.reserve(files.size());
  for (const auto& [path, name] : files) sources.push_back(path.string());
  for (size_t i = 0; i < files.size(); ++i) {
    source_ptrs.push_back(sources[i].c_str());
    name_ptrs.push_back(files[i].second.c_str());
  }
  char message[512] = {};
  // Both arrays have files.size() entries, paired by index.
  int code = reinterpret_cast<pn7z_create_fn>(create_)(archive.c_str(), source_ptrs.data(), name_ptrs.data(),
                                                       files.size(), message, sizeof(message));
  if (code == PN7Z_OK) return std::nullopt;
  return ArchiveError{code, message};
}

}  // namespace platform::archive
