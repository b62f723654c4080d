// The lowest layer of the shared-memory channel library: diagnostics, the back-off of every
// spin, the busy lock inside shared memory, and handles of named mappings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/shm/shared_memory.h"

namespace ipc {

// Prints one printf-style diagnostic line on standard error (or standard output).
void shm_log(std::FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// One step of the back-off of a spin; k starts at 0 for each spin.
void backoff_step(unsigned& k);

// Milliseconds on the steady clock: the clock of every bound and pause of the channel.
std::int64_t steady_ms();

// How long the library waits for what another process holds. Another process can hold any of
// these for ever (a wedged or hostile peer): past its bound a wait gives up, or the thing waited
// for is treated as abandoned.
struct wait_bounds {
  int busy_lock_ms = 500;         // a storage area's or a ring's busy lock
  int shared_mutex_ms = 100;      // a waiter's mutex or its condition's lock
  int object_init_ms = 200;       // another process initialising a waiter's objects
  int reopen_pause_ms = 1000;     // between tries to open a waiter that could not be opened
  int claimed_slot_ms = 500;      // a writer, for a live writer's element a whole ring earlier
  int abandoned_claim_ms = 2000;  // a reader, for the element a live writer claimed
  int ring_write_ms = 2000;       // one push or forced push in all
};
wait_bounds current_wait_bounds();

// Sets the bounds for its lifetime (tests), then restores the previous ones.
class scoped_wait_bounds {
 public:
  explicit scoped_wait_bounds(const wait_bounds& bounds);
  ~scoped_wait_bounds();
  scoped_wait_bounds(const scoped_wait_bounds&) = delete;
  scoped_wait_bounds& operator=(const scoped_wait_bounds&) = delete;

 private:
  wait_bounds saved_;
};

// A 32-bit lock word in shared memory: 0 free, else the owner's process id. A lock whose owner
// died is taken over after about 100 ms of waiting; one that a live process holds past the
// bound is given up on (false, with a line naming `what` and the holder).
class busy_lock {
 public:
  [[nodiscard]] static bool lock(std::uint32_t* word, const char* what);
  static void unlock(std::uint32_t* word);
};

// Places where tests make a process die on purpose (see tests/peers/ipc_peer).
enum class fault_point {
  ring_claimed,         // a ring slot is claimed, not committed
  chunk_acquired,       // a storage chunk is taken, its message not written
  storage_locked,       // a storage area's busy lock is held
  init_locked,          // a ring's init lock is held
  waiter_locked,        // a waiter mutex is held
  condition_locked,     // a condition lock is held
};
using fault_hook = void (*)(fault_point);
void set_fault_hook(fault_hook hook);
void fault(fault_point point);

}  // namespace ipc

namespace shm {

// A named mapping of this process: the mapping and its name.
struct id_info {
  platform::shm::SharedMemory memory;
  std::string name;
  std::size_t size = 0;
};
using id_t = id_info*;

// Creates or opens "Global\__IPC_SHM__<name>" (or "Local\..."); null on failure (with a line).
id_t acquire(const char* name, std::size_t size, bool global);
// The mapped address; the mapped size (page-rounded) into *size when asked.
void* get_mem(id_t id, std::size_t* size = nullptr);
void release(id_t id);

class handle {
 public:
  handle() = default;
  handle(const char* name, std::size_t size, bool global) { acquire(name, size, global); }
  ~handle() { release(); }
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;

  bool acquire(const char* name, std::size_t size, bool global);
  void release();
  bool valid() const { return mem_ != nullptr; }
  void* get() const { return mem_; }
  // Mapped size (page-rounded); 0 when not mapped.
  std::size_t size() const { return size_; }
  const std::string& name() const { return name_; }
  bool global() const { return global_; }
  // Changes when another process shrank the object under the mapping and it was repaired
  // (its contents then read as zeros); 0 when not mapped.
  std::uint32_t repairs() const { return id_ ? id_->memory.repairs() : 0; }
  // Grows the object back when another process shrank it (see SharedMemory::RepairIfShrunk).
  bool repair_if_shrunk() { return id_ && id_->memory.RepairIfShrunk(); }
  // The mapping had to take private zero pages (the object could not be grown back): what is
  // written there reaches no other process until reopen().
  bool detached() const { return id_ && id_->memory.detached(); }
  // Opens the object of a detached mapping again (see SharedMemory::Reopen): get() may change.
  // False, with the failure's line, while the object still cannot be grown back.
  bool reopen();

 private:
  id_t id_ = nullptr;
  void* mem_ = nullptr;
  std::size_t size_ = 0;
  std::string name_;
  bool global_ = true;
};

}  // namespace shm
