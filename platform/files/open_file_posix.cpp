/*
 * File and both stream openers go through File::OpenRegular. It maps the mode to open(2) flags,
 * opens without following a link, clears the non-blocking flag and cuts the file for kTruncate.
 * The stream openers then move the descriptor into an fdopen stream. Sole opens first consult a
 * process-wide table of test faults keyed by normalized path.
 */
#include "platform/files/open_file.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "platform/files/posix_io.h"

namespace platform::files {

using posix::Fail;

namespace {

// kTruncate gets no O_TRUNC. OpenRegular makes the cut only after the checks on the open file
// pass, so a file failing the link-count check is never emptied.
int OpenFlags(File::Mode mode) {
  switch (mode) {
    case File::Mode::kRead: return O_RDONLY;
    case File::Mode::kAppend: return O_WRONLY | O_CREAT | O_APPEND;
    case File::Mode::kTruncate:
    case File::Mode::kOverwrite: return O_WRONLY | O_CREAT;
    case File::Mode::kUpdate: return O_RDWR;
  }
  return O_RDONLY;
}

// fdopen's mode for a file File::Open opened (which never makes or cuts a file).
const char* StreamMode(File::Mode mode) {
  switch (mode) {
    case File::Mode::kRead: return "r";
    case File::Mode::kAppend: return "a";
    case File::Mode::kTruncate:
    // fdopen with "w" does not cut a file that is already open; kTruncate has already been cut by
    // OpenRegular.
    case File::Mode::kOverwrite: return "w";
    case File::Mode::kUpdate: return "r+";
  }
  return "r";
}

// Test faults per path. `any` lets an open skip the lock when no fault is set.
struct SoleOpenFaults {
  std::mutex mutex;
  std::map<NativePath, int> by_path;  // guarded by mutex
  std::atomic<bool> any{false};
};

SoleOpenFaults& Faults() {
  // Allocated once and never deleted, so it stays usable while other statics are torn down at
  // exit.
  static SoleOpenFaults* const faults = new SoleOpenFaults;
  return *faults;
}

}  // namespace

namespace posix {

int SoleOpenFault(const std::filesystem::path& path) {
  SoleOpenFaults& faults = Faults();
  if (!faults.any.load()) return 0;
  std::lock_guard<std::mutex> lock(faults.mutex);
  // Keys are normalized lexically, so "a/./b" and "a/b" match, but a relative and an absolute name
  // of one file do not.
  const auto it = faults.by_path.find(path.lexically_normal());
  return it == faults.by_path.end() ? 0 : it->second;
}

}  // namespace posix

void SetSoleOpenFaultForTesting(const Path& path, int error_number) {
  SoleOpenFaults& faults = Faults();
  std::lock_guard<std::mutex> lock(faults.mutex);
  const NativePath key = path.native().lexically_normal();
  if (error_number == 0) {
    faults.by_path.erase(key);
  } else {
    faults.by_path[key] = error_number;
  }
  // Kept in step with the map under the lock, and cleared when the last fault ends.
  faults.any.store(!faults.by_path.empty());
}

bool IsWrongKindOfEntry(const std::error_code& error) {
  // Fail makes generic_category codes; system_category codes with the same errno values are
  // accepted too.
  if (error.category() != std::generic_category() && error.category() != std::system_category()) return false;
  switch (error.value()) {
    case ELOOP:
    case EISDIR:
    case ENXIO:
    case EINVAL:
    case EMLINK:
      return true;
    default:
      return false;
  }
}

File File::OpenRegular(const Path& path, Mode mode, std::error_code* error, unsigned permissions, bool sole) {
  if (path.empty()) {
    Fail(ENOENT, error);
    return File();
  }
  struct stat st {};
  fd::ScopedFd file = posix::OpenRegular(path.native(), OpenFlags(mode), posix::Links::kRefuse, &st, error,
                                         static_cast<mode_t>(permissions & 07777),
                                         sole ? posix::Names::kOnlyThis : posix::Names::kAny);
  if (!file.valid()) return File();
  // The non-blocking flag only kept a planted FIFO from hanging the open.
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  if (mode == Mode::kTruncate && ::ftruncate(file.get(), 0) != 0) {
    Fail(errno, error);
    return File();
  }
  if (error) error->clear();
  return File(std::move(file));
}

File File::Open(const Path& path, Mode mode, std::error_code* error, unsigned permissions) {
  return OpenRegular(path, mode, error, permissions, false);
}

File File::OpenSole(const Path& path, Mode mode, std::error_code* error, unsigned permissions) {
  return OpenRegular(path, mode, error, permissions, true);
}

std::FILE* File::StreamOver(File file, Mode mode, std::error_code* error) {
  if (!file.valid()) return nullptr;
  std::FILE* stream = ::fdopen(file.fd_.get(), StreamMode(mode));
  if (stream == nullptr) {
    Fail(errno, error);
    return nullptr;
  }
  // Released only once the stream owns the descriptor; when fdopen fails, `file` still closes it.
  file.fd_.release();
  return stream;
}

std::FILE* OpenStream(const Path& path, File::Mode mode, std::error_code* error, unsigned permissions) {
  // The same `error` reaches both steps, so a failed open keeps its own code.
  return File::StreamOver(File::Open(path, mode, error, permissions), mode, error);
}

std::FILE* OpenSoleStream(const Path& path, File::Mode mode, std::error_code* error, unsigned permissions) {
  return File::StreamOver(File::OpenSole(path, mode, error, permissions), mode, error);
}

bool File::Write(std::string_view data, std::error_code* error) {
  if (!fd_.valid()) return Fail(EBADF, error);
  if (const int code = posix::WriteAll(fd_.get(), data.data(), data.size()); code != 0) return Fail(code, error);
  return true;
}

long File::Read(char* buffer, std::size_t size) {
  if (!fd_.valid()) return -1;
  while (true) {
    const ssize_t n = ::read(fd_.get(), buffer, size);
    // A read cut short by a signal is retried; any other failure returns -1 with errno set.
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

bool File::Seek(std::uint64_t offset, std::error_code* error) {
  if (!fd_.valid()) return Fail(EBADF, error);
  if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return Fail(errno, error);
  return true;
}

std::optional<std::uint64_t> File::Size() const {
  struct stat st {};
  // The size is read from the open file, so it is that of the file held, not of whatever now has
  // its name.
  if (!fd_.valid() || ::fstat(fd_.get(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool File::SetSize(std::uint64_t size, std::error_code* error) {
  if (!fd_.valid()) return Fail(EBADF, error);
  if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) return Fail(errno, error);
  return true;
}

bool File::Close(std::error_code* error) {
  if (!fd_.valid()) return Fail(EBADF, error);
  // Released first, so the holder is empty even when the close fails and the descriptor is never
  // closed twice.
  if (::close(fd_.release()) != 0) return Fail(errno, error);
  if (error) error->clear();
  return true;
}

}  // namespace platform::files
