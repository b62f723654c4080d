// File version records of programs and libraries: the stand-in for a version resource.
// A target gets one with pn_file_version(); it lives in the ELF section ".pn_version".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace platform::version {

struct FileVersionInfo {
  uint16_t version[4] = {};   // the fixed file version: major, minor, build, revision
  std::wstring file_version;  // the FileVersion text
};

// The record of an ELF file; nullopt when the file has none, cannot be read or is malformed.
std::optional<FileVersionInfo> ReadFileVersion(const std::filesystem::path& native_path);

}  // namespace platform::version
