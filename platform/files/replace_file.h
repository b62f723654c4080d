// Replacing a file whole and atomically: a reader sees the old file or the new one, never half
// of one, and after a crash the new content is on disk once the call has returned true.
//
// The one way the product replaces a file: the bytes go to a temporary file beside the target,
// "<name>.tmp.XXXXXX", created afresh (O_EXCL: never through a link planted under any name),
// written, given its mode, fsync'ed and closed (the close checked), then renamed over the
// target, and the folder is fsync'ed so the rename itself is kept. A link at the target is
// replaced, not followed. A failed step removes the temporary file and leaves the target as
// it was.
#pragma once

#include <string_view>
#include <system_error>

#include "platform/files/path.h"

namespace platform::files {

// Replaces `path` with `data`; the file gets `mode` (permission bits).
[[nodiscard]] bool ReplaceFile(const Path& path, std::string_view data, std::error_code* error = nullptr,
                               unsigned mode = 0600);

// Replaces `path` with a copy of the regular file `source`, read without following a link
// (ELOOP when `source` is a link, EINVAL when it is not a regular file).
[[nodiscard]] bool ReplaceFileWithCopy(const Path& path, const Path& source, std::error_code* error = nullptr,
                                       unsigned mode = 0600);

// Fault hook (tests): when set, the fsync of the written temporary file fails with this errno.
void SetReplaceFsyncFaultForTesting(int error_number);
// How many folders ReplaceFile/ReplaceFileWithCopy have fsync'ed in this process (tests).
unsigned long FolderSyncCountForTesting();

}  // namespace platform::files
