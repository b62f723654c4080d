// Whole-file reads that never follow a link: for fixed file names in folders other users can
// write, where a planted link must not lead the installer to read another file. (Writes:
// replace_file.h; files kept open: open_file.h.)
#pragma once

#include <cstddef>
#include <string>
#include <system_error>

#include "platform/files/path.h"

namespace platform::files {

// Reads the regular file `path` into `out`. Fails (with `error` set) when `path` is a link
// (ELOOP), is not a regular file (EINVAL), is larger than `max_size` (EFBIG) or cannot be read.
[[nodiscard]] bool ReadFileNoFollow(const Path& path, std::size_t max_size, std::string* out,
                                    std::error_code* error = nullptr);

// As ReadFileNoFollow, and only a file that no other name reaches: a regular file with more than
// one link fails (EMLINK). For a file the product itself keeps at a fixed name.
[[nodiscard]] bool ReadSoleFile(const Path& path, std::size_t max_size, std::string* out,
                                std::error_code* error = nullptr);

// As ReadFileNoFollow, but a link at `path` is followed: for a file the user names (a setting).
[[nodiscard]] bool ReadNamedFile(const Path& path, std::size_t max_size, std::string* out,
                                 std::error_code* error = nullptr);

}  // namespace platform::files
