// Copying a file without following links: for files gathered from folders other users can
// write, where a planted link must never lead the copy to a file it was not meant to read.
#pragma once

#include <filesystem>
#include <system_error>

namespace platform::files {

// Copies the regular file `from` to `to`. Fails (with `error` set) when `from` is a link, is
// not a regular file or cannot be read, and when anything, a link included, is already at `to`
// (an existing target is never replaced). The copy gets mode 0600; a failed copy removes what
// it wrote.
bool CopyFileNoFollow(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code* error);

}  // namespace platform::files
