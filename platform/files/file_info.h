// What is at a path: its type, its size, the space left on its file system, a link's target.
// Queries only; nothing here changes the file system.
#pragma once

#include <cstdint>
#include <optional>
#include <system_error>

#include "platform/files/path.h"

namespace platform::files {

enum class EntryType { kNotFound, kFile, kFolder, kLink, kOther };

// The entry at `path` itself: a link is kLink, never what it points to.
EntryType TypeOf(const Path& path);
// What `path` leads to, links followed: a dangling link is kNotFound. `error` is set when the
// answer is not known (no permission to look, an I/O error), not for a path that is not there.
EntryType TypeOfTarget(const Path& path, std::error_code* error = nullptr);

// Links followed, as the Windows queries answer for a path.
inline bool Exists(const Path& path) { return TypeOfTarget(path) != EntryType::kNotFound; }
inline bool IsFile(const Path& path) { return TypeOfTarget(path) == EntryType::kFile; }
inline bool IsFolder(const Path& path) { return TypeOfTarget(path) == EntryType::kFolder; }
// Anything at all at the name, a dangling link included.
inline bool EntryExists(const Path& path) { return TypeOf(path) != EntryType::kNotFound; }

// The size of the regular file `path` leads to; nullopt (with `error` set) when there is none.
std::optional<std::uint64_t> FileSize(const Path& path, std::error_code* error = nullptr);

// The size of the file system that holds `path`, and the bytes the caller may still write there.
struct Space {
  std::uint64_t capacity = 0;
  std::uint64_t available = 0;
};
std::optional<Space> SpaceOf(const Path& path);

// The target of the link at `path`, as stored in the link; nullopt when it is no link.
std::optional<NativePath> LinkTarget(const Path& path);

}  // namespace platform::files
