// File facts the standard library does not give: the creation (birth) time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform::fileinfo {

// Seconds since 1970 (UTC) at which the file or folder was created; nullopt when it cannot be
// read or the file system keeps no creation time.
std::optional<std::int64_t> FileCreationTime(const std::filesystem::path& native);

}  // namespace platform::fileinfo
