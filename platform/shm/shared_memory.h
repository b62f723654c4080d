// Named shared memory: the stand-in for named file mappings.
//
// A name lives in the "Global" or the "Local" namespace (Local is the login session's). The
// native object is a POSIX shared-memory object whose name carries a prefix derived from the
// machine root, so two machines (two tests) never meet. A new object is zero-filled; opening an
// existing one keeps its size. Objects are readable and writable by the session's user (and
// root) only. Every process holding it keeps a shared flock on the object; the last one to
// close removes the name, so nothing is left behind once every process has closed it. Holders
// of one name in one process share a single mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::shm {

// The native object name ("/pn1a2b3c4d.G.<name>") of a name in a namespace. Characters that a
// native name cannot hold ('/', '%', control bytes) are escaped; very long names are shortened
// to a prefix plus a digest.
std::string NativeName(std::string_view name, bool global);

// Native names (without the leading '/') of every object of the current machine that exists
// now. Tests use it to see that nothing is left behind.
std::vector<std::string> ListMachineObjects();

class SharedMemory {
 public:
  SharedMemory() = default;
  ~SharedMemory();
  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Creates the object with `size` zero bytes or opens the existing one and maps all of it.
  // Fails (false, error() set) for an empty name, a size of 0, an existing object smaller
  // than `size`, another process holding the object's lock past 2 s (ETIMEDOUT), or a system
  // failure. Closes what the holder had first.
  bool Open(std::string_view name, std::size_t size, bool global);
  void Close();

  bool is_open() const { return mapping_ != nullptr; }
  void* data() const;
  // Mapped size: the object's size rounded up to whole pages.
  std::size_t size() const;
  // The object's own size in bytes.
  std::size_t object_size() const;
  // How often the object was found shrunk (another process truncated it) under this mapping
  // and repaired: a touch of a lost page grows the object back to its size (or finds it grown
  // back already by another holder) and runs again on the shared object; only an object that
  // cannot grow (a full /dev/shm) leaves the mapping on private zero pages (detached()). A change
  // tells that what was read meanwhile may be zeros. Without a repair, a touch past the end of a
  // shrunk object would end the process with SIGBUS.
  std::uint32_t repairs() const;
  // Looks at the object's size now and grows it back (zero-filled, a repair) when another
  // process shrank it; true when it did. Holders that only touch its first pages call it now and
  // then, so that processes opening it later find it whole.
  bool RepairIfShrunk();
  // Whether the mapping had to take private zero pages because the object could not be grown
  // back: what is written there reaches no other holder until Reopen.
  bool detached() const;
  // For a detached holder: grows the object back and maps it afresh (data() and size() may
  // change); false (error() set, ENOSPC for a full /dev/shm) while it still cannot grow. The
  // private pages stay with the process's other holders of them until they reopen or close.
  // True at once for a holder that is not detached.
  bool Reopen();
  // Whether this holder created the object.
  bool created() const { return created_; }
  // errno of the last failure (0 when none).
  int error() const { return error_; }
  const std::string& native_name() const { return native_name_; }

 private:
  struct Mapping;
  // Opens native_name_ (see Open).
  bool OpenNative(std::size_t size);

  std::shared_ptr<Mapping> mapping_;
  bool created_ = false;
  int error_ = 0;
  std::string native_name_;
};

}  // namespace platform::shm

namespace platform::shm {

// Whether an object exists and some process holds it open. An object that exists but that no
// process holds (its last holder died) is removed on the way and counts as absent.
bool IsHeld(std::string_view name, bool global);

// Removes every object of the current machine that no process holds any more (leftovers of
// processes that were killed while they were the last holder). Returns how many went.
int RemoveUnheldObjects();

// Fault points for tests, in the manner of SQLite's fault injection: while a hook is set, every
// step that grows an object back (or backs a page of it) calls it first, and a non-zero result
// fails that step with that errno, as a full /dev/shm does with ENOSPC. The hook runs inside the
// bus-fault handler: it may do only what is async-signal-safe. nullptr removes it.
enum class Fault { kGrow };
using FaultHook = int (*)(Fault);
void SetFaultHook(FaultHook hook);

}  // namespace platform::shm
