// Making folders. A folder on a drive whose mapped folder has gone is never made: the drive's
// root is not made again (README: a drive that has gone stays gone), the call fails with ENODEV.
#pragma once

#include <system_error>

#include "platform/files/path.h"

namespace platform::files {

// Makes `folder` and its missing parents. True when the folder exists afterwards; else
// `error` says why (ENODEV: its drive has gone, ENOENT: an unmapped Windows path).
[[nodiscard]] bool MakeFolders(const Path& folder, std::error_code* error = nullptr);

// Makes `folder` only, its parent must exist. True when a folder (not a link) is there
// afterwards, made now or before.
[[nodiscard]] bool MakeFolder(const Path& folder, std::error_code* error = nullptr);

}  // namespace platform::files
