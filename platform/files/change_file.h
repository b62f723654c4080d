// Changing a file in place: renaming it and setting its size.
#pragma once

#include <cstdint>
#include <system_error>

#include "platform/files/path.h"

namespace platform::files {

// Renames `from` to `to`, replacing a file (or link) at `to`; a link at `from` is moved as the
// link.
[[nodiscard]] bool Rename(const Path& from, const Path& to, std::error_code* error = nullptr);

// Sets the size of the regular file at `path` (not through a link: ELOOP), cutting or
// zero-filling.
[[nodiscard]] bool ResizeFile(const Path& path, std::uint64_t size, std::error_code* error = nullptr);

}  // namespace platform::files
