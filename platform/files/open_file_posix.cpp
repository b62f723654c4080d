#include "platform/files/open_file.h"

#include <utility>

#include "platform/files/posix_io.h"

namespace platform::files {

using posix::Fail;

File File::Open(const Path& path, Mode mode, std::error_code* error, unsigned permissions) {
  if (path.empty()) {
    Fail(ENOENT, error);
    return File();
  }
  if (mode == Mode::kRead) {
    struct stat st {};
    fd::ScopedFd in = posix::OpenRegularNoFollow(path.native(), &st, error);
    if (in.valid()) {
      // The non-blocking flag only kept a planted FIFO from hanging the open.
      ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);
      if (error) error->clear();
    }
    return File(std::move(in));
  }
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                    (mode == Mode::kAppend ? O_APPEND : 0);
  fd::ScopedFd out(::open(path.native().c_str(), flags, static_cast<mode_t>(permissions & 07777)));
  if (!out.valid()) {
    Fail(errno, error);
    return File();
  }
  struct stat st {};
  if (::fstat(out.get(), &st) != 0) {
    Fail(errno, error);
    return File();
  }
  if (!S_ISREG(st.st_mode)) {
    Fail(EINVAL, error);
    return File();
  }
  ::fcntl(out.get(), F_SETFL, ::fcntl(out.get(), F_GETFL) & ~O_NONBLOCK);
  if (mode == Mode::kTruncate && ::ftruncate(out.get(), 0) != 0) {
    Fail(errno, error);
    return File();
  }
  if (error) error->clear();
  return File(std::move(out));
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
  if (::close(fd_.release()) != 0) return Fail(errno, error);
  if (error) error->clear();
  return true;
}

}  // namespace platform::files
