// A file kept open for reading or writing, opened by its name without following a link: a
// link planted under the name fails the open (ELOOP), there is no check-then-open gap. Where an
// interface takes a C stdio stream, OpenStream makes it over such a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/fd/scoped_fd.h"
#include "platform/files/path.h"

namespace platform::files {

class File {
 public:
  enum class Mode {
    kRead,      // an existing regular file
    kAppend,    // made when missing; writes go to the end
    kTruncate,  // made when missing, emptied when there
    kOverwrite, // made when missing; writes start at the beginning, nothing is cut
    kUpdate,    // an existing regular file, read and written; nothing is cut
  };

  File() = default;
  File(File&&) noexcept = default;
  File& operator=(File&&) noexcept = default;

  // Opens `path`; the writing modes make it with `permissions` when missing. Only a regular
  // file is opened (EINVAL for a folder, a FIFO, a device). An invalid File with `error` set
  // when it fails.
  [[nodiscard]] static File Open(const Path& path, Mode mode, std::error_code* error = nullptr,
                                 unsigned permissions = 0644);
  // As Open, and only a file that no other name reaches: a regular file with one link. A hard
  // link to a file elsewhere fails (EMLINK) before anything is cut or written; the check is made
  // on the open file, so nothing can be swapped in between. For a file kept at a fixed name that
  // is written again and again (a partial download): what fails here is no such file.
  [[nodiscard]] static File OpenSole(const Path& path, Mode mode, std::error_code* error = nullptr,
                                     unsigned permissions = 0644);

  bool valid() const { return fd_.valid(); }

  // Writes all of `data`.
  [[nodiscard]] bool Write(std::string_view data, std::error_code* error = nullptr);
  // Reads up to `size` bytes: the count read, 0 at the end, -1 on an error.
  long Read(char* buffer, std::size_t size);
  // Moves where the next read or write starts to `offset` bytes from the file's start.
  [[nodiscard]] bool Seek(std::uint64_t offset, std::error_code* error = nullptr);
  std::optional<std::uint64_t> Size() const;
  // Cuts (or zero-fills) the file to `size` bytes.
  [[nodiscard]] bool SetSize(std::uint64_t size, std::error_code* error = nullptr);

  // Closes the file; false (with `error` set) when the close reports a failed write.
  [[nodiscard]] bool Close(std::error_code* error = nullptr);

 private:
  friend std::FILE* OpenStream(const Path& path, Mode mode, std::error_code* error, unsigned permissions);
  friend std::FILE* OpenSoleStream(const Path& path, Mode mode, std::error_code* error, unsigned permissions);
  // Hands the open file to a stdio stream; null (with `error` set) when `file` is not open.
  static std::FILE* StreamOver(File file, Mode mode, std::error_code* error);
  static File OpenRegular(const Path& path, Mode mode, std::error_code* error, unsigned permissions, bool sole);
  explicit File(fd::ScopedFd fd) : fd_(std::move(fd)) {}
  fd::ScopedFd fd_;
};

// Opens `path` as File::Open does and hands the file to a C stdio stream in the matching mode
// (kUpdate is "r+": reads and writes, nothing cut). The stream owns the descriptor: fclose
// closes it. Null, with `error` set, when the open fails.
[[nodiscard]] std::FILE* OpenStream(const Path& path, File::Mode mode, std::error_code* error = nullptr,
                                    unsigned permissions = 0644);
// As OpenStream over File::OpenSole: only a regular file with one link.
[[nodiscard]] std::FILE* OpenSoleStream(const Path& path, File::Mode mode, std::error_code* error = nullptr,
                                        unsigned permissions = 0644);

// Whether the `error` of a failed open says that what holds the name is of the wrong kind: a
// link (ELOOP), a folder (EISDIR), a FIFO or socket (ENXIO), anything but a regular file (EINVAL)
// or a file that other names reach (EMLINK, the sole opens). Any other failure (a shortage of
// descriptors or memory, an I/O error, no permission, nothing there) says nothing against the
// entry: the same open may work the next time.
[[nodiscard]] bool IsWrongKindOfEntry(const std::error_code& error);

// Fault hook (tests): while `error_number` is not 0, every sole open of `path` (File::OpenSole,
// OpenSoleStream, ReadSoleFile) fails with it before the name is reached, as a shortage of
// descriptors (EMFILE) or an I/O error would; 0 ends the fault of that path.
void SetSoleOpenFaultForTesting(const Path& path, int error_number);

}  // namespace platform::files
