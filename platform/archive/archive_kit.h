// The archive kit: loads the archive tool (a shared library written to disk from the
// installer's resources) and extracts or creates 7z archives through it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::archive {

struct ArchiveError {
  int code = 0;
  std::string message;
};

class ArchiveTool {
 public:
  // Loads the tool from `library` (absolute native path). nullopt with `error` set when the
  // file is missing, cannot be loaded or lacks the interface.
  static std::optional<ArchiveTool> Load(const std::filesystem::path& library, ArchiveError* error);

  // Extracts every entry of `archive` below `destination` at its stored relative path,
  // replacing existing files. Entries that would leave the destination fail the extraction.
  std::optional<ArchiveError> Extract(const std::filesystem::path& archive,
                                      const std::filesystem::path& destination) const;

  // Writes a 7z archive of (source file, entry name) pairs.
  std::optional<ArchiveError> Create(const std::filesystem::path& archive,
                                     const std::vector<std::pair<std::filesystem::path, std::string>>& files) const;

 private:
  void* extract_ = nullptr;
  void* create_ = nullptr;
};

}  // namespace platform::archive
