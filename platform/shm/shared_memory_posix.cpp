#include "platform/shm/shared_memory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "platform/machine/machine.h"
#include "platform/shm/shrink_guard.h"

namespace platform::shm {
namespace {

constexpr std::size_t kMaxEncodedName = 200;
// Small objects get their pages reserved at creation, so a full /dev/shm shows as a failed
// open instead of a SIGBUS on first touch.
constexpr std::size_t kReserveLimit = 1 << 20;

std::uint64_t Fnv1a64(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string Hex(std::uint64_t v, int digits) {
  static const char* kDigits = "0123456789abcdef";
  std::string out(digits, '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) out[i] = kDigits[v & 0xF];
  return out;
}

// "pn1a2b3c4d." for the current machine root.
std::string MachinePrefix() {
  return "pn" + Hex(Fnv1a64(platform::machine::MachineRoot().string()), 8) + ".";
}

const std::string& SessionTag() {
  static const std::string tag = [] {
    std::string id = "0";
    if (FILE* f = std::fopen("/proc/self/sessionid", "re")) {
      char buf[32] = {};
      if (std::fgets(buf, sizeof(buf), f)) {
        id.clear();
        for (char* p = buf; *p >= '0' && *p <= '9'; ++p) id.push_back(*p);
        if (id.empty()) id = "0";
      }
      std::fclose(f);
    }
    return id;
  }();
  return tag;
}

std::string Encode(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    if (c == '/' || c == '%' || c < 0x20 || c == 0x7F) {
      out.push_back('%');
      out += Hex(c, 2);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (out.size() > kMaxEncodedName) {
    std::string digest = Hex(Fnv1a64(name), 16);
    out.resize(kMaxEncodedName - digest.size() - 1);
    out += "~" + digest;
  }
  return out;
}

bool SameInode(const std::string& native, const struct stat& st) {
  struct stat by_name {};
  std::string path = "/dev/shm" + native;
  if (::stat(path.c_str(), &by_name) != 0) return false;
  return by_name.st_ino == st.st_ino && by_name.st_dev == st.st_dev;
}

}  // namespace

std::string NativeName(std::string_view name, bool global) {
  std::string out = "/" + MachinePrefix();
  out += global ? "G." : "L" + SessionTag() + ".";
  out += Encode(name);
  return out;
}

std::vector<std::string> ListMachineObjects() {
  std::vector<std::string> names;
  const std::string prefix = MachinePrefix();
  if (DIR* dir = ::opendir("/dev/shm")) {
    while (dirent* e = ::readdir(dir)) {
      std::string n = e->d_name;
      if (n.compare(0, prefix.size(), prefix) == 0) names.push_back(n);
    }
    ::closedir(dir);
  }
  return names;
}

struct SharedMemory::Mapping {
  int fd = -1;
  void* data = nullptr;
  std::size_t mapped = 0;
  std::size_t object = 0;
  std::string native;
  int guard = -1;

  ~Mapping() {
    guard::Unguard(guard);
    if (data) ::munmap(data, mapped);
    if (fd < 0) return;
    // The last holder removes the name. Holding the lock exclusively keeps openers out until
    // the name is gone; they then see the unlinked object and start over.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && st.st_nlink > 0 && SameInode(native, st)) ::shm_unlink(native.c_str());
    }
    ::close(fd);
  }
};

namespace {

// The mappings this process holds, by native name.
struct MappingTable {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<void>> open;
};

MappingTable& Mappings() {
  static auto* table = new MappingTable;
  return *table;
}

enum class Attempt { kOk, kRetry, kFailed };

using Clock = std::chrono::steady_clock;

// The longest an Open waits on what other processes hold: the object's lock (held exclusively
// by a last closer while it removes the name, or by anybody for as long as they like) and a
// creator that has not sized the object yet.
constexpr auto kOpenBound = std::chrono::seconds(2);

// Takes the shared lock of a holder, polling with growing pauses until `end`; false (errno set,
// ETIMEDOUT past the end) when it cannot be had.
bool LockShared(int fd, Clock::time_point end) {
  for (auto pause = std::chrono::microseconds(50);; pause = std::min(pause * 2, std::chrono::microseconds(10000))) {
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    const auto now = Clock::now();
    if (now >= end) {
      errno = ETIMEDOUT;
      return false;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, end - now));
  }
}

// Opens the object by its name, or makes it when there is none, and holds it with a shared
// lock; `st` then describes it. kRetry: another process made it meanwhile, a leftover nobody
// held was removed, or the name no longer leads to the object.
Attempt OpenHeldObject(const std::string& native, Clock::time_point end, int* fd_out, bool* created_out,
                       struct stat* st, int* error) {
  const char* n = native.c_str();
  bool created = false;
  // Open first: with protected_regular, O_CREAT on another user's object fails even for root.
  int fd = ::shm_open(n, O_RDWR | O_CLOEXEC, 0);
  if (fd < 0 && errno == ENOENT) {
    fd = ::shm_open(n, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) return Attempt::kRetry;
    created = fd >= 0;
  }
  if (fd < 0) {
    *error = errno;
    return Attempt::kFailed;
  }
  if (!created && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Nobody holds it: a leftover of processes that died. Start afresh, as a kernel object
    // whose last handle closed would.
    struct stat left {};
    if (::fstat(fd, &left) == 0 && left.st_nlink > 0 && SameInode(native, left)) ::shm_unlink(n);
    ::close(fd);
    return Attempt::kRetry;
  }
  // Shared lock for as long as we hold it; a last closer holding it exclusively may be
  // removing the name right now, so check that the name still leads to this object.
  if (!LockShared(fd, end)) {
    *error = errno;
    ::close(fd);
    return Attempt::kFailed;
  }
  if (::fstat(fd, st) != 0) {
    *error = errno;
    ::close(fd);
    return Attempt::kFailed;
  }
  if (st->st_nlink == 0 || !SameInode(native, *st)) {
    ::close(fd);
    return Attempt::kRetry;
  }
  *fd_out = fd;
  *created_out = created;
  return Attempt::kOk;
}

// A new object: its user's only, sized, and reserved when small. On failure the object goes.
bool SizeNewObject(int fd, const std::string& native, std::size_t size, struct stat* st, int* error) {
  ::fchmod(fd, 0600);
  unsigned uid = platform::machine::UserId();
  if (::geteuid() == 0 && uid != 0) {
    if (::fchown(fd, uid, static_cast<gid_t>(-1)) != 0) { /* stays root's: still 0600 */ }
  }
  int rc = ::ftruncate(fd, static_cast<off_t>(size));
  if (rc == 0 && size <= kReserveLimit) rc = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
  if (rc != 0) {
    *error = rc > 0 ? rc : errno;
    ::shm_unlink(native.c_str());
    ::close(fd);
    return false;
  }
  st->st_size = static_cast<off_t>(size);
  return true;
}

// An object another process made: its creator may not have sized it yet. False (closed) when
// it is smaller than `size`.
bool AwaitObjectSize(int fd, std::size_t size, Clock::time_point end, struct stat* st, int* error) {
  while (st->st_size == 0 && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::fstat(fd, st);
  }
  if (st->st_size == 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0) st->st_size = static_cast<off_t>(size);
  if (static_cast<std::size_t>(st->st_size) < size) {
    *error = ERANGE;
    ::close(fd);
    return false;
  }
  return true;
}

}  // namespace

SharedMemory::~SharedMemory() { Close(); }

SharedMemory::SharedMemory(SharedMemory&& other) noexcept { *this = std::move(other); }

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    Close();
    mapping_ = std::move(other.mapping_);
    created_ = other.created_;
    error_ = other.error_;
    native_name_ = std::move(other.native_name_);
    other.created_ = false;
  }
  return *this;
}

void* SharedMemory::data() const { return mapping_ ? mapping_->data : nullptr; }
std::size_t SharedMemory::size() const { return mapping_ ? mapping_->mapped : 0; }
std::size_t SharedMemory::object_size() const { return mapping_ ? mapping_->object : 0; }

bool SharedMemory::RepairIfShrunk() { return mapping_ && guard::RepairIfShrunk(mapping_->guard); }

std::uint32_t SharedMemory::repairs() const { return mapping_ ? guard::Repairs(mapping_->guard) : 0; }

bool SharedMemory::detached() const { return mapping_ && guard::Detached(mapping_->guard); }

bool SharedMemory::Open(std::string_view name, std::size_t size, bool global) {
  Close();
  error_ = 0;
  if (name.empty() || size == 0) {
    error_ = EINVAL;
    return false;
  }
  native_name_ = NativeName(name, global);
  return OpenNative(size);
}

bool SharedMemory::Reopen() {
  if (!mapping_) {
    error_ = EINVAL;
    return false;
  }
  if (!detached()) return true;
  SharedMemory fresh;
  fresh.native_name_ = native_name_;
  if (!fresh.OpenNative(mapping_->object)) {
    error_ = fresh.error_;
    return false;
  }
  *this = std::move(fresh);  // the private pages stay with the process's other holders of them
  return true;
}

bool SharedMemory::OpenNative(std::size_t size) {
  MappingTable& table = Mappings();
  std::lock_guard<std::mutex> lock(table.mutex);
  if (auto it = table.open.find(native_name_); it != table.open.end()) {
    auto existing = std::static_pointer_cast<Mapping>(it->second.lock());
    // A mapping that lost the object to private pages is no longer the object: it is opened
    // afresh, once it can be grown back (through the descriptor of that mapping: an object
    // opened smaller than its size would be waited for or refused). Small objects get their
    // pages reserved, as when they are made.
    if (existing && guard::Detached(existing->guard)) {
      bool grew = false;
      const std::size_t reserve = existing->object <= kReserveLimit ? existing->object : 0;
      if (const int error = guard::GrowBack(existing->fd, existing->object, 0, reserve, &grew)) {
        error_ = error;
        return false;
      }
      existing.reset();
    }
    if (existing) {
      if (existing->object < size) {
        error_ = ERANGE;
        return false;
      }
      mapping_ = std::move(existing);
      created_ = false;
      return true;
    }
  }
  const Clock::time_point end = Clock::now() + kOpenBound;
  for (int attempt = 0; attempt < 100 && (attempt == 0 || Clock::now() < end); ++attempt) {
    int fd = -1;
    bool created = false;
    struct stat st {};
    const Attempt opened = OpenHeldObject(native_name_, end, &fd, &created, &st, &error_);
    if (opened == Attempt::kRetry) continue;
    if (opened == Attempt::kFailed) return false;
    const bool sized = created ? SizeNewObject(fd, native_name_, size, &st, &error_)
                               : AwaitObjectSize(fd, size, end, &st, &error_);
    if (!sized) return false;
    auto mapping = std::make_shared<Mapping>();
    mapping->fd = fd;
    mapping->native = native_name_;
    mapping->object = static_cast<std::size_t>(st.st_size);
    long page = ::sysconf(_SC_PAGESIZE);
    mapping->mapped = (mapping->object + page - 1) / page * page;
    void* p = ::mmap(nullptr, mapping->mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      error_ = errno;
      return false;  // the mapping's destructor closes the descriptor
    }
    mapping->data = p;
    mapping->guard = guard::Guard(p, mapping->mapped, fd, mapping->object);
    table.open[native_name_] = mapping;
    mapping_ = std::move(mapping);
    created_ = created;
    return true;
  }
  error_ = EAGAIN;
  return false;
}

void SharedMemory::Close() {
  if (mapping_) {
    MappingTable& table = Mappings();
    std::lock_guard<std::mutex> lock(table.mutex);
    mapping_.reset();  // the last holder in this process unmaps and closes
    if (auto it = table.open.find(native_name_); it != table.open.end() && it->second.expired()) {
      table.open.erase(it);
    }
  }
  created_ = false;
}

bool IsHeld(std::string_view name, bool global) {
  if (name.empty()) return false;
  std::string native = NativeName(name, global);
  int fd = ::shm_open(native.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  bool held = true;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    held = false;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_nlink > 0 && SameInode(native, st)) ::shm_unlink(native.c_str());
  }
  ::close(fd);
  return held;
}

int RemoveUnheldObjects() {
  int removed = 0;
  for (const std::string& entry : ListMachineObjects()) {
    std::string native = "/" + entry;
    int fd = ::shm_open(native.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && st.st_nlink > 0 && SameInode(native, st) && ::shm_unlink(native.c_str()) == 0) {
        ++removed;
      }
    }
    ::close(fd);
  }
  return removed;
}

}  // namespace platform::shm
