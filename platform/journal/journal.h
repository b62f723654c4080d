// The system's event log: the systemd journal (libsystemd's sd-journal), exported as text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace platform::journal {

struct ExportResult {
  bool opened = false;    // the journal could be opened and the output file was written
  uint64_t entries = 0;   // entries written
  std::string error;      // why it failed, when it did
};

// Writes every entry of the local journal whose time lies within `window` before now to `out`
// (created with mode 0600, never through a link; an existing file is replaced), one line per
// entry: "<ISO 8601 time> <host> <identifier>[<pid>]: <message>". `directory`: read the journal
// files of that folder instead of the system's journal (tests). When the journal cannot be
// opened no file is written. `stop` (optional) is asked between entries: once it holds, the
// export ends with the error "stopped" (what was written so far stays).
ExportResult ExportRecent(const std::filesystem::path& out, std::chrono::milliseconds window,
                          const std::filesystem::path& directory = {},
                          const std::function<bool()>& stop = nullptr);

}  // namespace platform::journal
