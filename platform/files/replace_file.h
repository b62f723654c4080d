// Replacing a file whole and atomically: a reader sees the old file or the new one, never half
// of one, and after a crash the new content is on disk once the call has returned kReplaced.
//
// The one way the product replaces a file: the target's folder is opened (for its fsync), the
// bytes go to a temporary file beside the target, "<name>.tmp.XXXXXX", created afresh (O_EXCL:
// never through a link planted under any name), written, given its mode, fsync'ed and closed
// (the close checked), then renamed over the target, and the folder is fsync'ed so the rename
// itself is kept. A link at the target is replaced, not followed. A failed step up to the
// rename removes the temporary file and leaves the target as it was (kUnchanged); a failed
// fsync of the folder after the rename leaves the new content in place, not yet durable
// (kReplacedNotDurable).
#pragma once

#include <string_view>
#include <system_error>

#include "platform/files/path.h"

namespace platform::files {

// What the target holds after a replacement.
enum class ReplaceResult {
  kReplaced,            // the new content, kept on disk
  kUnchanged,           // what it held before (or nothing, as before): `error` says which step failed
  kReplacedNotDurable,  // the new content, but its folder's fsync failed (`error`): readers see the
                        // new file, a crash may bring the old one back
};

// Replaces `path` with `data`; the file gets `mode` (permission bits).
[[nodiscard]] ReplaceResult ReplaceFile(const Path& path, std::string_view data, std::error_code* error = nullptr,
                                        unsigned mode = 0600);

// Replaces `path` with a copy of the regular file `source`, read without following a link
// (ELOOP when `source` is a link, EINVAL when it is not a regular file).
[[nodiscard]] ReplaceResult ReplaceFileWithCopy(const Path& path, const Path& source,
                                                std::error_code* error = nullptr, unsigned mode = 0600);

// The steps a test can make fail.
enum class ReplaceStep { kFileSync, kRename, kFolderSync };
// Fault hook (tests): when `error_number` is not 0, `step` of every replacement fails with it
// (0 ends the fault).
void SetReplaceFaultForTesting(ReplaceStep step, int error_number);
// How many folders ReplaceFile/ReplaceFileWithCopy have fsync'ed in this process (tests).
unsigned long FolderSyncCountForTesting();

}  // namespace platform::files
