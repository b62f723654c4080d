// The archive kit: loads the archive tool (a shared library written to disk from the
// installer's resources) and extracts or creates 7z archives through it.
#pragma once

#include <cstdint>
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

// Limits of one extraction (zero: the tool's defaults).
struct ExtractOptions {
  uint64_t memory_budget = 0;  // bytes for all decoders and buffers
  unsigned threads = 0;        // most worker threads
};

// What one extraction did.
struct ExtractStats {
  bool parallel = false;  // the parallel path with its own decoders ran (else libarchive)
  unsigned parts = 0;
  unsigned workers = 0;
  uint64_t peak_decoder_memory = 0;
};

class ArchiveTool {
 public:
  // Loads the tool from `library` (absolute native path). nullopt with `error` set when the
  // file is missing, cannot be loaded or lacks the interface.
  static std::optional<ArchiveTool> Load(const std::filesystem::path& library, ArchiveError* error);

  // Extracts every entry of `archive` below `destination` at its stored relative path,
  // replacing existing files. Entries that would leave the destination fail the extraction.
  // A failed extraction removes what it wrote.
  std::optional<ArchiveError> Extract(const std::filesystem::path& archive,
                                      const std::filesystem::path& destination) const;
  std::optional<ArchiveError> Extract(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                      const ExtractOptions& options, ExtractStats* stats) const;

  // Writes a 7z archive of (source file, entry name) pairs.
  std::optional<ArchiveError> Create(const std::filesystem::path& archive,
                                     const std::vector<std::pair<std::filesystem::path, std::string>>& files) const;

 private:
  void* extract_ = nullptr;
  void* create_ = nullptr;
};

}  // namespace platform::archive
