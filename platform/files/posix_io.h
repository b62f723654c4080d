// Pieces the no-follow file operations share (POSIX, private to this folder).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/fd/scoped_fd.h"
#include "platform/files/file_info.h"

namespace platform::files::posix {

inline bool Fail(int code, std::error_code* error) {
  if (error) *error = std::error_code(code, std::generic_category());
  return false;
}

// Whether an open follows a link at the name it opens.
enum class Links { kRefuse, kFollow };

// Which regular files an open takes: any, or only one no other name reaches (one link).
enum class Names { kAny, kOnlyThis };

// The error a test made every sole open of `path` fail with (SetSoleOpenFaultForTesting), or 0.
int SoleOpenFault(const std::filesystem::path& path);

// Opens `path` with the open(2) `flags` (O_NONBLOCK: a FIFO planted under the name must not hang
// the open; O_CLOEXEC) when it is a regular file, made with `permissions` under O_CREAT; its
// status in `st`. With Links::kRefuse a link at `path` fails the open (ELOOP), with no gap
// between a check and the open; Links::kFollow is for a path the caller names itself. With
// Names::kOnlyThis a file with more than one link fails (EMLINK), checked on the open file. An
// invalid holder with `error` set when it is a link, not a regular file (EINVAL), has other
// names or cannot be opened.
inline fd::ScopedFd OpenRegular(const std::filesystem::path& path, int flags, Links links, struct stat* st,
                                std::error_code* error, mode_t permissions = 0, Names names = Names::kAny) {
  if (names == Names::kOnlyThis) {
    if (const int fault = SoleOpenFault(path)) {
      Fail(fault, error);
      return fd::ScopedFd();
    }
  }
  flags |= O_NONBLOCK | O_CLOEXEC | (links == Links::kRefuse ? O_NOFOLLOW : 0);
  fd::ScopedFd file(::open(path.c_str(), flags, permissions));
  if (!file.valid()) {
    Fail(errno, error);
    return file;
  }
  if (::fstat(file.get(), st) != 0) {
    Fail(errno, error);
    return fd::ScopedFd();
  }
  if (!S_ISREG(st->st_mode)) {
    Fail(EINVAL, error);
    return fd::ScopedFd();
  }
  if (names == Names::kOnlyThis && st->st_nlink != 1) {
    Fail(EMLINK, error);
    return fd::ScopedFd();
  }
  return file;
}

inline EntryType TypeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::kFile;
  if (S_ISDIR(mode)) return EntryType::kFolder;
  if (S_ISLNK(mode)) return EntryType::kLink;
  return EntryType::kOther;
}

// The names in the open folder `folder`, "." and ".." left out, read from its start through a
// copy of the descriptor (which stays open); 0, or the errno of the step that failed.
inline int FolderNames(int folder, std::vector<std::string>* names) {
  const int copy = ::dup(folder);
  if (copy < 0) return errno;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    const int code = errno;
    ::close(copy);
    return code;
  }
  ::rewinddir(dir);
  names->clear();
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  ::closedir(dir);
  return 0;
}

// Writes all `size` bytes; 0, or the errno of the write that failed.
inline int WriteAll(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t w = ::write(fd, data + done, size - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(w);
  }
  return 0;
}

// Copies what is left to read of `in` into `out`; 0, or the errno of the step that failed.
inline int CopyAll(int in, int out) {
  std::vector<char> buffer(1 << 16);
  while (true) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (const int code = WriteAll(out, buffer.data(), static_cast<std::size_t>(n)); code != 0) return code;
  }
}

}  // namespace platform::files::posix
