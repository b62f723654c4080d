// Protocol of a lock file (see named_mutex.h): byte 0 carries a read lock per handle; a
// would-be creator first asks for a write lock there, which succeeds only when no other handle
// exists, and turns it into its read lock. Byte 1 carries the owner's write lock; while it owns
// the mutex the owner's process id stands in the first 4 bytes of the file. The last handle
// to close turns its read lock into a write lock and removes the name; an opener that finds
// its file removed meanwhile starts over, so a name always leads to the live object.
#include "platform/sync/named_mutex.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/fd/scoped_fd.h"
#include "platform/machine/machine.h"
#include "platform/machine/posix_user.h"
#include "platform/text/ascii.h"

namespace platform::sync {
using fd::ScopedFd;

namespace {

namespace fs = std::filesystem;

struct ParsedName {
  bool global = false;
  std::string_view text;
};

ParsedName Parse(std::string_view name) {
  if (text::StartsWithNoCaseAscii(name, "Global\\")) return {true, name.substr(7)};
  if (text::StartsWithNoCaseAscii(name, "Local\\")) return {false, name.substr(6)};
  return {false, name};
}

// Any name text becomes one safe file name: [A-Za-z0-9_-] and inner dots stay, every other
// byte is %XX; very long names keep a prefix and a hash of the whole text.
std::string EncodeFileName(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-' || (c == '.' && i != 0);
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  if (out.size() > 200) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a over the original text
    for (unsigned char c : text) {
      h ^= c;
      h *= 1099511628211ull;
    }
    char tail[24];
    std::snprintf(tail, sizeof(tail), "~%016llx", static_cast<unsigned long long>(h));
    out.resize(150);
    out += tail;
  }
  return out + ".lock";
}

struct Owner {
  uid_t uid;
  gid_t gid;
};

Owner SessionOwner() {
  Owner o{static_cast<uid_t>(machine::UserId()), getegid()};
  passwd pw{};
  std::vector<char> buffer;
  if (machine::LookUpUser(o.uid, &pw, &buffer)) o.gid = pw.pw_gid;
  return o;
}

fs::path NamespaceDir(bool global) {
  return machine::MachineStateDir("objects") /
         (global ? std::string("Global") : "Local-" + std::to_string(machine::UserId()));
}

// Opens (creating as needed) the namespace folder, 0700 and owned by the session's user.
int OpenNamespaceDir(bool global, int* err) {
  fs::path dir = NamespaceDir(global);
  if (::mkdir(dir.c_str(), 0700) == 0) {
    if (geteuid() == 0) {
      Owner o = SessionOwner();
      if (::chown(dir.c_str(), o.uid, o.gid) != 0) {
        *err = errno;
        return -1;
      }
    }
  } else if (errno != EEXIST) {
    *err = errno;
    return -1;
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) *err = errno;
  return fd;
}

// Opens the lock file of `name`. create=false gives -1 with ENOENT when it is missing.
int OpenLockFile(std::string_view name, bool create, int* err) {
  ParsedName parsed = Parse(name);
  ScopedFd dir(OpenNamespaceDir(parsed.global, err));
  if (dir.get() < 0) return -1;
  std::string file = EncodeFileName(parsed.text);
  int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
  ScopedFd fd(::openat(dir.get(), file.c_str(), flags, 0600));
  if (fd.get() < 0) {
    *err = errno;
    return -1;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    *err = errno;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = EINVAL;
    return -1;
  }
  if (geteuid() == 0) {
    Owner o = SessionOwner();
    if (st.st_uid != o.uid && ::fchown(fd.get(), o.uid, o.gid) != 0) {
      *err = errno;
      return -1;
    }
  }
  return fd.release();
}

constexpr off_t kExistenceByte = 0;
constexpr off_t kOwnershipByte = 1;

// One byte-range lock of the open file description (0 or -1 with errno).
int SetLock(int fd, short type, off_t byte, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  int rc;
  do {
    rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

bool Busy(int err) { return err == EAGAIN || err == EACCES; }

// Whether `path` still names the file open as `fd` (a last closer may have removed it).
bool StillNamed(int fd, const fs::path& path) {
  struct stat open_st {}, named_st {};
  if (::fstat(fd, &open_st) != 0 || open_st.st_nlink == 0) return false;
  if (::lstat(path.c_str(), &named_st) != 0) return false;
  return open_st.st_ino == named_st.st_ino && open_st.st_dev == named_st.st_dev;
}

std::uint32_t ReadOwnerMark(int fd) {
  std::uint32_t pid = 0;
  if (::pread(fd, &pid, sizeof(pid), 0) != static_cast<ssize_t>(sizeof(pid))) return 0;
  return pid;
}

bool WriteOwnerMark(int fd, std::uint32_t pid) {
  return ::pwrite(fd, &pid, sizeof(pid), 0) == static_cast<ssize_t>(sizeof(pid));
}

// Opens a handle's descriptor holding its existence lock. *created: no other handle existed.
int OpenHandle(std::string_view name, bool* created, int* err) {
  const fs::path path = NamedMutex::LockFilePath(name);
  for (int attempt = 0; attempt < 100; ++attempt) {
    ScopedFd fd(OpenLockFile(name, true, err));
    if (fd.get() < 0) return -1;
    bool alone = SetLock(fd.get(), F_WRLCK, kExistenceByte, false) == 0;
    if (!alone) {
      if (!Busy(errno)) {
        *err = errno;
        return -1;
      }
      // Somebody holds it, or is making or removing it right now: wait for that moment only.
      if (SetLock(fd.get(), F_RDLCK, kExistenceByte, true) != 0) {
        *err = errno;
        return -1;
      }
    }
    if (!StillNamed(fd.get(), path)) continue;  // removed by its last closer: start over
    if (alone) {
      // A fresh object: what a previous one left in the file means nothing any more.
      if (!WriteOwnerMark(fd.get(), 0) || SetLock(fd.get(), F_RDLCK, kExistenceByte, false) != 0) {
        *err = errno;
        return -1;
      }
    }
    *created = alone;
    return fd.release();
  }
  *err = EAGAIN;
  return -1;
}

}  // namespace

NamedMutex::CreateResult NamedMutex::Create(std::string_view name, bool initially_owned) {
  CreateResult result;
  bool created = false;
  int fd = OpenHandle(name, &created, &result.error);
  if (fd < 0) return result;
  std::unique_ptr<NamedMutex> handle(new NamedMutex(std::string(name), LockFilePath(name), fd));
  if (created && initially_owned) {
    bool abandoned = false;
    if (!handle->TakeOwnership(false, &abandoned)) {
      result.error = errno;
      return result;
    }
  }
  result.status = created ? Status::kCreated : Status::kAlreadyExists;
  result.mutex = std::move(handle);
  return result;
}

std::unique_ptr<NamedMutex> NamedMutex::Acquire(std::string_view name,
                                                std::optional<std::chrono::milliseconds> timeout) {
  CreateResult r = Create(name, true);
  if (!r.mutex) return nullptr;
  if (r.mutex->owned()) return std::move(r.mutex);
  WaitResult w = r.mutex->Wait(timeout);
  if (w != WaitResult::kAcquired && w != WaitResult::kAbandoned) return nullptr;
  return std::move(r.mutex);
}

bool NamedMutex::TakeOwnership(bool wait, bool* abandoned) {
  if (SetLock(fd_, F_WRLCK, kOwnershipByte, wait) != 0) return false;
  // Every release clears the mark: one still there was left by an owner that died.
  *abandoned = ReadOwnerMark(fd_) != 0;
  if (!WriteOwnerMark(fd_, static_cast<std::uint32_t>(::getpid()))) {
    int saved = errno;
    SetLock(fd_, F_UNLCK, kOwnershipByte, false);
    errno = saved;
    return false;
  }
  owned_ = true;
  return true;
}

NamedMutex::WaitResult NamedMutex::Wait(std::optional<std::chrono::milliseconds> timeout) {
  if (owned_) return WaitResult::kAcquired;
  bool abandoned = false;
  if (!timeout) {
    if (!TakeOwnership(true, &abandoned)) return WaitResult::kError;
    return abandoned ? WaitResult::kAbandoned : WaitResult::kAcquired;
  }
  // A blocking lock has no time-out: poll with a short, growing pause.
  auto deadline = std::chrono::steady_clock::now() + *timeout;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (TakeOwnership(false, &abandoned)) return abandoned ? WaitResult::kAbandoned : WaitResult::kAcquired;
    if (!Busy(errno)) return WaitResult::kError;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return WaitResult::kTimeout;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    if (pause < std::chrono::milliseconds(5)) pause *= 2;
  }
}

bool NamedMutex::Release() {
  if (!owned_) return false;
  owned_ = false;
  WriteOwnerMark(fd_, 0);
  return SetLock(fd_, F_UNLCK, kOwnershipByte, false) == 0;
}

std::optional<bool> NamedMutex::IsHeld(std::string_view name) {
  int err = 0;
  ScopedFd fd(OpenLockFile(name, false, &err));
  if (fd.get() < 0) {
    if (err == ENOENT) return false;
    return std::nullopt;
  }
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kExistenceByte;
  fl.l_len = 1;
  if (::fcntl(fd.get(), F_OFD_GETLK, &fl) != 0) return std::nullopt;
  return fl.l_type != F_UNLCK;
}

NamedMutex::~NamedMutex() {
  if (fd_ < 0) return;
  Release();
  // The last handle removes the name; openers waiting on byte 0 then see it gone.
  if (SetLock(fd_, F_WRLCK, kExistenceByte, false) == 0 && StillNamed(fd_, file_)) ::unlink(file_.c_str());
  ::close(fd_);  // drops every lock of this handle
}

std::filesystem::path NamedMutex::LockFilePath(std::string_view name) {
  ParsedName parsed = Parse(name);
  return NamespaceDir(parsed.global) / EncodeFileName(parsed.text);
}

}  // namespace platform::sync
