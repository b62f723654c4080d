// Named mutexes shared between processes of one machine.
//
// A name is "Global\\<text>", "Local\\<text>" or "<text>" (the session namespace, like
// "Local\\"). The object is a lock file under the machine's objects folder held with an
// exclusive flock: the kernel releases it when the holder dies (an abandoned mutex), and a
// second handle in the same process conflicts with the first, as a second CreateMutex sees
// ERROR_ALREADY_EXISTS. Lock files belong to the session's user (mode 0600, folders 0700),
// so only that user and root can open them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <filesystem>

namespace platform {

class NamedMutex {
 public:
  enum class Status {
    kCreated,        // this handle owns the mutex
    kAlreadyExists,  // another handle (this process or another) holds it
    kError,          // the lock file could not be opened or locked
  };

  struct CreateResult {
    Status status = Status::kError;
    int error = 0;  // errno for kError
    std::unique_ptr<NamedMutex> mutex;  // set only for kCreated
  };

  // Creates and owns the mutex without waiting.
  static CreateResult Create(std::string_view name);

  // Waits up to `timeout` (nullopt: for ever) for the holder to release it, then owns it.
  // Null on time-out or error.
  static std::unique_ptr<NamedMutex> Acquire(std::string_view name,
                                             std::optional<std::chrono::milliseconds> timeout);

  // True when some handle holds the mutex now. False when nobody does; nullopt when it
  // cannot be told (for example the lock file cannot be opened). The probe holds a shared
  // lock for a moment, so a Create racing with it may see the mutex as existing.
  static std::optional<bool> IsHeld(std::string_view name);

  // Releases the mutex.
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  const std::string& name() const { return name_; }

  // The lock file that stands for `name` (tests and diagnostics).
  static std::filesystem::path LockFilePath(std::string_view name);

 private:
  NamedMutex(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  std::string name_;
  int fd_ = -1;
};

}  // namespace platform
