// Whole-file reads and replacing writes that never follow a link: for fixed file names in
// folders other users can write, where a planted link must not lead the installer to read or
// overwrite another file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

namespace platform::files {

// Reads the regular file `path` into `out`. Fails (with `error` set) when `path` is a link
// (ELOOP), is not a regular file (EINVAL), is larger than `max_size` (EFBIG) or cannot be read.
bool ReadFileNoFollow(const std::filesystem::path& path, std::size_t max_size, std::string* out,
                      std::error_code* error);

// Replaces `path` with `data`: the bytes go to "<path>.tmp" (created afresh, mode 0600, never
// through a link) and are renamed over `path`, so a link at `path` is replaced, not followed,
// and a reader never sees half a file. Fails (with `error` set) when a step fails; the
// temporary file is removed then.
bool ReplaceFileNoFollow(const std::filesystem::path& path, const std::string& data, std::error_code* error);

}  // namespace platform::files
