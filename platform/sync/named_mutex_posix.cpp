#include "platform/machine/posix_user.h"
#include "platform/sync/named_mutex.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/machine/machine.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Closes a descriptor on scope exit unless released.
class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

struct ParsedName {
  bool global = false;
  std::string_view text;
};

ParsedName Parse(std::string_view name) {
  if (StartsWithNoCase(name, "Global\\")) return {true, name.substr(7)};
  if (StartsWithNoCase(name, "Local\\")) return {false, name.substr(6)};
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
  Owner o{static_cast<uid_t>(UserId()), getegid()};
  passwd pw{};
  std::vector<char> buffer;
  if (LookUpUser(o.uid, &pw, &buffer)) o.gid = pw.pw_gid;
  return o;
}

fs::path NamespaceDir(bool global) {
  return MachineStateDir("objects") /
         (global ? std::string("Global") : "Local-" + std::to_string(UserId()));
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

int FlockRetry(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

NamedMutex::CreateResult NamedMutex::Create(std::string_view name) {
  CreateResult result;
  int err = 0;
  ScopedFd fd(OpenLockFile(name, true, &err));
  if (fd.get() < 0) {
    result.error = err;
    return result;
  }
  if (FlockRetry(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      result.status = Status::kAlreadyExists;
    } else {
      result.error = errno;
    }
    return result;
  }
  result.status = Status::kCreated;
  result.mutex.reset(new NamedMutex(std::string(name), fd.release()));
  return result;
}

std::unique_ptr<NamedMutex> NamedMutex::Acquire(std::string_view name,
                                                std::optional<std::chrono::milliseconds> timeout) {
  int err = 0;
  ScopedFd fd(OpenLockFile(name, true, &err));
  if (fd.get() < 0) return nullptr;
  if (!timeout) {
    if (FlockRetry(fd.get(), LOCK_EX) != 0) return nullptr;
    return std::unique_ptr<NamedMutex>(new NamedMutex(std::string(name), fd.release()));
  }
  // flock has no timed form: poll with a short, growing pause.
  auto deadline = std::chrono::steady_clock::now() + *timeout;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (FlockRetry(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      return std::unique_ptr<NamedMutex>(new NamedMutex(std::string(name), fd.release()));
    }
    if (errno != EWOULDBLOCK) return nullptr;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return nullptr;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    if (pause < std::chrono::milliseconds(5)) pause *= 2;
  }
}

std::optional<bool> NamedMutex::IsHeld(std::string_view name) {
  int err = 0;
  ScopedFd fd(OpenLockFile(name, false, &err));
  if (fd.get() < 0) {
    if (err == ENOENT) return false;
    return std::nullopt;
  }
  if (FlockRetry(fd.get(), LOCK_SH | LOCK_NB) == 0) return false;  // closing drops it
  if (errno == EWOULDBLOCK) return true;
  return std::nullopt;
}

NamedMutex::~NamedMutex() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the flock
}

std::filesystem::path NamedMutex::LockFilePath(std::string_view name) {
  ParsedName parsed = Parse(name);
  return NamespaceDir(parsed.global) / EncodeFileName(parsed.text);
}

}  // namespace platform
