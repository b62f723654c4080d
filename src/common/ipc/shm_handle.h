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

// A 32-bit lock word in shared memory: 0 free, else the owner's process id. A lock whose owner
// died is taken over after about 100 ms of waiting.
class busy_lock {
 public:
  static void lock(std::uint32_t* word);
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

 private:
  id_t id_ = nullptr;
  void* mem_ = nullptr;
  std::size_t size_ = 0;
  std::string name_;
  bool global_ = true;
};

}  // namespace shm
