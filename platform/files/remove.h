// Removing files and trees without following links: a link is removed as the link, whatever it
// points to stays.
#pragma once

#include <system_error>

#include "platform/files/path.h"

namespace platform::files {

// Removes the file, link or empty folder at `path`. True when something was removed; false
// with `error` clear when nothing was there, with `error` set when it could not be removed.
bool RemoveFile(const Path& path, std::error_code* error = nullptr);

// Removes `path` and, when it is a folder, everything below it; links inside are removed as
// links, never entered. True when nothing is left at `path` (also when nothing was there).
bool RemoveTree(const Path& path, std::error_code* error = nullptr);

}  // namespace platform::files
