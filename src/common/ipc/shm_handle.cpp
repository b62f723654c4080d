/*
 * Keeps process-wide wait bounds that scoped_wait_bounds swaps in and restores, and supplies
 * logging, a millisecond clock and a spin-then-sleep backoff used by a cross-process lock. The
 * lock word holds the owner's process id, so a lock left by a dead process can be taken over. shm
 * handles name, map, reopen and release shared-memory objects through id_info.
 */
#include "src/common/ipc/shm_handle.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <thread>

#include "platform/shm/sync.h"

namespace ipc {
namespace {
// Null means fault() does nothing.
std::atomic<fault_hook> g_fault_hook{nullptr};

struct bounds_store {
  std::atomic<int> busy_lock_ms, shared_mutex_ms, object_init_ms, reopen_pause_ms, claimed_slot_ms,
      abandoned_claim_ms, ring_write_ms;
};

// One copy for every direction: plain bounds into the store, the store into plain bounds.
template <typename From, typename To>
void CopyBounds(const From& from, To& to) {
  to.busy_lock_ms = from.busy_lock_ms;
  to.shared_mutex_ms = from.shared_mutex_ms;
  to.object_init_ms = from.object_init_ms;
  to.reopen_pause_ms = from.reopen_pause_ms;
  to.claimed_slot_ms = from.claimed_slot_ms;
  to.abandoned_claim_ms = from.abandoned_claim_ms;
  to.ring_write_ms = from.ring_write_ms;
}

bounds_store& Bounds() {
  // Built once from a default wait_bounds and never deleted, so it stays usable while other static
  // objects are destroyed.
  static bounds_store* store = [] {
    auto* s = new bounds_store;
    CopyBounds(wait_bounds{}, *s);
    return s;
  }();
  return *store;
}

void SetBounds(const wait_bounds& b) { CopyBounds(b, Bounds()); }
}  // namespace

wait_bounds current_wait_bounds() {
  wait_bounds b;
  CopyBounds(Bounds(), b);
  return b;
}

// Restores the bounds in force before it on destruction; the store is process-wide, so other
// threads see the change too, and nesting restores correctly only in reverse order.
scoped_wait_bounds::scoped_wait_bounds(const wait_bounds& bounds) : saved_(current_wait_bounds()) {
  SetBounds(bounds);
}

scoped_wait_bounds::~scoped_wait_bounds() { SetBounds(saved_); }

void shm_log(std::FILE* stream, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  // Longer output is cut to 511 characters plus the terminator.
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  std::fputs(line, stream);
  std::fflush(stream);
}

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Steps 0–3 retry at once, 4–15 pause the CPU, 16–31 yield the thread; from 32 each call sleeps 1
// ms and k stays at 32.
void backoff_step(unsigned& k) {
  if (k < 4) {
  } else if (k < 16) {
    __builtin_ia32_pause();
  } else if (k < 32) {
    platform::shm::YieldThread();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return;
  }
  ++k;
}

bool busy_lock::lock(std::uint32_t* word, const char* what) {
  std::atomic_ref<std::uint32_t> w(*word);
  static const std::uint32_t me = platform::shm::CurrentProcessId();
  unsigned k = 0;
  auto first = std::chrono::steady_clock::time_point{};
  auto checked = first;
  for (;;) {
    std::uint32_t expected = 0;
    // On failure expected holds the current owner's process id, which the liveness check below
    // uses.
    if (w.compare_exchange_weak(expected, me, std::memory_order_acquire)) return true;
    // Time is counted only from the first sleeping step, so busy_lock_ms runs from there, not from
    // the first attempt.
    if (k >= 32) {
      // Sleeping steps: after ~100 ms see whether the owner is still there.
      auto now = std::chrono::steady_clock::now();
      if (first == std::chrono::steady_clock::time_point{}) first = checked = now;
      if (now - checked > std::chrono::milliseconds(100)) {
        checked = now;
        // Takes over only when the owner is dead and the word still holds that same id, e.g. dead
        // owner 1234 still in the word becomes this process.
        if (expected != me && !platform::shm::ProcessAlive(expected) &&
            w.compare_exchange_strong(expected, me, std::memory_order_acquire)) {
          shm_log(stdout, "busy_lock: owner %u is gone, lock taken over\n", expected);
          return true;
        }
      }
      // The bound is read again each round, so a scoped change applies to a wait already running.
      if (now - first > std::chrono::milliseconds(current_wait_bounds().busy_lock_ms)) {
        shm_log(stderr, "busy_lock: %s still held by process %u, gave up\n", what, expected);
        return false;
      }
    }
    backoff_step(k);
  }
}

void busy_lock::unlock(std::uint32_t* word) {
  // Release pairs with the acquire in lock, so writes made under the lock are seen by the next
  // holder.
  std::atomic_ref<std::uint32_t>(*word).store(0, std::memory_order_release);
}

void set_fault_hook(fault_hook hook) { g_fault_hook.store(hook); }

void fault(fault_point point) {
  if (fault_hook hook = g_fault_hook.load(std::memory_order_relaxed)) hook(point);
}

}  // namespace ipc

namespace shm {

id_t acquire(const char* name, std::size_t size, bool global) {
  if (name == nullptr || *name == '\0') {
    ipc::shm_log(stderr, "fail acquire: name is empty\n");
    return nullptr;
  }
  auto info = std::make_unique<id_info>();
  info->name = name;
  std::string full = std::string("__IPC_SHM__") + name;
  if (!info->memory.Open(full, size, global)) {
    ipc::shm_log(stderr, "fail CreateFileMapping/OpenFileMapping[%d]: %s\n", info->memory.error(), name);
    return nullptr;
  }
  // The size comes from the mapping and can differ from the one asked for.
  info->size = info->memory.size();
  return info.release();
}

void* get_mem(id_t id, std::size_t* size) {
  if (id == nullptr) {
    ipc::shm_log(stderr, "fail get_mem: invalid id (null)\n");
    return nullptr;
  }
  if (!id->memory.is_open()) {
    ipc::shm_log(stderr, "fail to_mem: invalid id (h = null)\n");
    return nullptr;
  }
  if (size) *size = id->memory.size();
  return id->memory.data();
}

void release(id_t id) {
  if (id == nullptr) {
    ipc::shm_log(stderr, "fail release: invalid id (null)\n");
    return;
  }
  delete id;
}

bool handle::acquire(const char* name, std::size_t size, bool global) {
  // Any earlier mapping is dropped first; on failure the handle is left empty, name included.
  release();
  global_ = global;
  name_ = name ? name : "";
  id_ = shm::acquire(name, size, global);
  if (id_ == nullptr) return false;
  mem_ = get_mem(id_, &size_);
  if (mem_ == nullptr) {
    release();
    return false;
  }
  return true;
}

bool handle::reopen() {
  if (!id_) return false;
  if (!id_->memory.Reopen()) {
    ipc::shm_log(stderr, "fail CreateFileMapping/OpenFileMapping[%d]: %s\n", id_->memory.error(), name_.c_str());
    return false;
  }
  // The mapping can move, so callers must fetch the address and size again after reopen.
  mem_ = id_->memory.data();
  size_ = id_->size = id_->memory.size();
  return true;
}

void handle::release() {
  if (id_) shm::release(id_);
  id_ = nullptr;
  mem_ = nullptr;
  size_ = 0;
  name_.clear();
}

}  // namespace shm
