// Copying a file without following links: for files gathered from folders other users can
// write, where a planted link must never lead the copy to a file it was not meant to read.
#pragma once

#include <system_error>

#include "platform/files/path.h"

namespace platform::files {

// Copies the regular file `from` to `to`. Fails (with `error` set) when `from` is a link, is
// not a regular file or cannot be read, and when anything, a link included, is already at `to`
// (an existing target is never replaced: EEXIST). The copy gets mode 0600; a failed copy
// removes what it wrote.
[[nodiscard]] bool CopyFileNoFollow(const Path& from, const Path& to, std::error_code* error = nullptr);

// As CopyFileNoFollow, but a link at `from` is followed: for a file the caller names itself.
// The target is still never replaced nor written through a link.
[[nodiscard]] bool CopyNamedFile(const Path& from, const Path& to, std::error_code* error = nullptr);

}  // namespace platform::files
