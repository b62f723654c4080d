#include "platform/shm/shared_memory.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "platform/machine/machine.h"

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

// Mappings another process can shrink under us. A POSIX object can be truncated by any
// process holding it; a touch of a page past its new end raises SIGBUS. The handler grows the
// object back to its size (the pages read as zeros from then on, shared with every holder) or,
// when that fails, puts private zero pages in place of the mapping; either way the process goes
// on and the mapping's repair count tells its users that what they read may be lost. Faults
// outside these mappings go to the handler that was there before.
struct Guarded {
  std::atomic<int> state{0};  // 0 free, 1 being changed, 2 live
  std::atomic<std::uintptr_t> start{0};
  std::atomic<std::size_t> length{0};
  std::atomic<int> fd{-1};
  std::atomic<std::size_t> object{0};
  std::atomic<std::uint32_t> repairs{0};
  std::atomic<bool> detached{false};  // private pages: no longer shared with other holders
};

constexpr int kGuardedSlots = 4096;
Guarded g_guarded[kGuardedSlots];

// The handler before ours, for faults that are not ours. Two copies: one is written while the
// other may be read by a handler running right now.
struct sigaction g_previous_bus[2];
std::atomic<int> g_previous_index{0};
std::mutex g_bus_install_mutex;

// Grows a shrunk object back to its size; false when it was not smaller or cannot grow.
bool GrowBack(Guarded& g) {
  const int fd = g.fd.load(std::memory_order_acquire);
  const std::size_t object = g.object.load(std::memory_order_acquire);
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) < object &&
      ::ftruncate(fd, static_cast<off_t>(object)) == 0) {
    g.repairs.fetch_add(1, std::memory_order_acq_rel);
    return true;
  }
  return false;
}

bool RepairShrunk(Guarded& g) {
  if (GrowBack(g)) return true;
  // Not a shrink we can undo (or no room left for the page): private zero pages instead.
  void* start = reinterpret_cast<void*>(g.start.load(std::memory_order_acquire));
  if (::mmap(start, g.length.load(std::memory_order_acquire), PROT_READ | PROT_WRITE,
             MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED) {
    return false;
  }
  g.detached.store(true, std::memory_order_release);
  g.repairs.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

void OnBus(int sig, siginfo_t* info, void* context) {
  if (info != nullptr && info->si_code > 0) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (Guarded& g : g_guarded) {
      if (g.state.load(std::memory_order_acquire) != 2) continue;
      const std::uintptr_t start = g.start.load(std::memory_order_acquire);
      if (address < start || address - start >= g.length.load(std::memory_order_acquire)) continue;
      if (RepairShrunk(g)) return;  // the faulting access runs again, on the repaired pages
      break;
    }
  }
  const struct sigaction& previous = g_previous_bus[g_previous_index.load(std::memory_order_acquire)];
  if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(sig, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
    return;
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGBUS, &dfl, nullptr);
  // A fault repeats as the access runs again and ends the process; a signal sent is sent again.
  if (info == nullptr || info->si_code <= 0) ::raise(SIGBUS);
}

// Puts OnBus in place unless it is there: a handler installed later (the crash handler) is
// then chained behind it.
void EnsureBusHandler() {
  std::lock_guard<std::mutex> lock(g_bus_install_mutex);
  struct sigaction current {};
  if (::sigaction(SIGBUS, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == OnBus) return;
  const int next = 1 - g_previous_index.load(std::memory_order_relaxed);
  g_previous_bus[next] = current;
  g_previous_index.store(next, std::memory_order_release);
  struct sigaction sa {};
  sa.sa_sigaction = OnBus;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGBUS, &sa, nullptr);
}

// The slot watching a mapping; -1 when every slot is taken (the mapping is then unguarded).
int Guard(void* start, std::size_t length, int fd, std::size_t object) {
  EnsureBusHandler();
  for (int i = 0; i < kGuardedSlots; ++i) {
    int expected = 0;
    if (!g_guarded[i].state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) continue;
    Guarded& g = g_guarded[i];
    g.start.store(reinterpret_cast<std::uintptr_t>(start), std::memory_order_relaxed);
    g.length.store(length, std::memory_order_relaxed);
    g.fd.store(fd, std::memory_order_relaxed);
    g.object.store(object, std::memory_order_relaxed);
    g.repairs.store(0, std::memory_order_relaxed);
    g.detached.store(false, std::memory_order_relaxed);
    g.state.store(2, std::memory_order_release);
    return i;
  }
  return -1;
}

void Unguard(int slot) {
  if (slot < 0) return;
  Guarded& g = g_guarded[slot];
  g.state.store(1, std::memory_order_release);
  g.start.store(0, std::memory_order_relaxed);
  g.length.store(0, std::memory_order_relaxed);
  g.fd.store(-1, std::memory_order_relaxed);
  g.state.store(0, std::memory_order_release);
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
    Unguard(guard);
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

// Opens the object by its name, or makes it when there is none, and holds it with a shared
// lock; `st` then describes it. kRetry: another process made it meanwhile, a leftover nobody
// held was removed, or the name no longer leads to the object.
Attempt OpenHeldObject(const std::string& native, int* fd_out, bool* created_out, struct stat* st, int* error) {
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
  while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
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
bool AwaitObjectSize(int fd, std::size_t size, struct stat* st, int* error) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (st->st_size == 0 && std::chrono::steady_clock::now() < deadline) {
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

bool SharedMemory::RepairIfShrunk() {
  if (!mapping_ || mapping_->guard < 0) return false;
  return GrowBack(g_guarded[mapping_->guard]);
}

std::uint32_t SharedMemory::repairs() const {
  if (!mapping_ || mapping_->guard < 0) return 0;
  return g_guarded[mapping_->guard].repairs.load(std::memory_order_acquire);
}

bool SharedMemory::Open(std::string_view name, std::size_t size, bool global) {
  Close();
  error_ = 0;
  if (name.empty() || size == 0) {
    error_ = EINVAL;
    return false;
  }
  native_name_ = NativeName(name, global);
  MappingTable& table = Mappings();
  std::lock_guard<std::mutex> lock(table.mutex);
  if (auto it = table.open.find(native_name_); it != table.open.end()) {
    auto existing = std::static_pointer_cast<Mapping>(it->second.lock());
    // A mapping that lost its pages to private ones is no longer the object: opened afresh.
    if (existing && existing->guard >= 0 && g_guarded[existing->guard].detached.load(std::memory_order_acquire)) {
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
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = -1;
    bool created = false;
    struct stat st {};
    const Attempt opened = OpenHeldObject(native_name_, &fd, &created, &st, &error_);
    if (opened == Attempt::kRetry) continue;
    if (opened == Attempt::kFailed) return false;
    const bool sized =
        created ? SizeNewObject(fd, native_name_, size, &st, &error_) : AwaitObjectSize(fd, size, &st, &error_);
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
    mapping->guard = Guard(p, mapping->mapped, fd, mapping->object);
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
