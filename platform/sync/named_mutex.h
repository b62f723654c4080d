// Named mutexes shared between processes of one machine, with the lifetime of a Windows mutex.
//
// A name is "Global\\<text>", "Local\\<text>" or "<text>" (the session namespace, like
// "Local\\"). The object exists while any process holds a handle to it, not only its owner:
// creating an existing one gives a handle and "already exists"; ownership is separate from
// existence and is taken by waiting; an owner that dies leaves the mutex abandoned, which the
// next waiter is told. Looking whether a mutex exists never disturbs a concurrent create.
//
// The stand-in is a lock file under the machine's objects folder carrying two byte-range locks
// of the open file (OFD locks, released by the kernel when the holder dies): every handle holds
// a read lock on byte 0 (existence), the owner a write lock on byte 1 (ownership), and the
// owner's process id is written into the file while it owns it, so a waiter that finds it
// there knows that the owner died without releasing. Lock files belong to the session's user
// (mode 0600, folders 0700), so only that user and root can open them.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::sync {

class NamedMutex {
 public:
  enum class Status {
    kCreated,        // no handle existed anywhere: this one made the mutex
    kAlreadyExists,  // another handle (this process or another) keeps it in existence
    kError,          // the lock file could not be opened or locked; no handle
  };

  struct CreateResult {
    Status status = Status::kError;
    int error = 0;                      // errno for kError
    std::unique_ptr<NamedMutex> mutex;  // the handle, for kCreated and kAlreadyExists
  };

  enum class WaitResult {
    kAcquired,   // this handle owns the mutex
    kAbandoned,  // this handle owns it; its previous owner died owning it
    kTimeout,    // not owned within the time-out
    kError,
  };

  // Opens the mutex, making it when no handle to it exists. With `initially_owned` a handle
  // that made it owns it at once; an existing mutex is never taken by Create.
  static CreateResult Create(std::string_view name, bool initially_owned = true);

  // A handle that owns the mutex: Create, then Wait up to `timeout` (nullopt: for ever). An
  // abandoned mutex counts as owned. Null on time-out or error.
  static std::unique_ptr<NamedMutex> Acquire(std::string_view name,
                                             std::optional<std::chrono::milliseconds> timeout);

  // Whether the mutex exists: some handle to it is open now, in any process. nullopt when it
  // cannot be told (for example the lock file cannot be opened). Takes no lock, so it never
  // makes a concurrent Create see an existing mutex.
  static std::optional<bool> IsHeld(std::string_view name);

  // Closes the handle, releasing the mutex first when this handle owns it. The last handle
  // to close removes the lock file.
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Takes ownership, waiting up to `timeout` (nullopt: for ever). Owning already: kAcquired.
  WaitResult Wait(std::optional<std::chrono::milliseconds> timeout);
  // Gives ownership up; false when this handle does not own the mutex.
  bool Release();
  bool owned() const { return owned_; }

  const std::string& name() const { return name_; }

  // The lock file that stands for `name` (tests and diagnostics).
  static std::filesystem::path LockFilePath(std::string_view name);

 private:
  NamedMutex(std::string name, std::filesystem::path file, int fd)
      : name_(std::move(name)), file_(std::move(file)), fd_(fd) {}
  bool TakeOwnership(bool wait, bool* abandoned);

  std::string name_;
  std::filesystem::path file_;
  int fd_ = -1;
  bool owned_ = false;
};

}  // namespace platform::sync
