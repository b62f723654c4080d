// Listing folders without following links: an entry that is a link is listed as a link and,
// in a tree, never entered; a link in the place of the listed folder itself is not listed
// (ELOOP).
#pragma once

#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files/file_info.h"
#include "platform/files/path.h"

namespace platform::files {

struct Entry {
  std::string name;  // the entry's own name
  NativePath path;   // the listed folder's path joined with the name
  EntryType type = EntryType::kNotFound;  // of the entry itself (kLink for a link)
};

// The entries of `folder`, sorted by name ("." and ".." left out). Empty, with `error` set,
// when it cannot be listed.
[[nodiscard]] std::vector<Entry> ListFolder(const Path& folder, std::error_code* error = nullptr);

// What a sub-folder that cannot be listed does to a tree listing.
enum class TreeErrors {
  kSkipTheFolder,  // it is left out; the rest is listed
  kEndTheWalk,     // the listing ends with it (the entries before it, and it, are kept)
};

// Every entry below `folder`, depth first, each folder before its contents, at most
// `max_entries` of them (EFBIG past that). The first error is kept in `error`.
[[nodiscard]] std::vector<Entry> ListTree(const Path& folder, std::error_code* error = nullptr,
                                          std::size_t max_entries = 1u << 20,
                                          TreeErrors on_error = TreeErrors::kSkipTheFolder);

}  // namespace platform::files
