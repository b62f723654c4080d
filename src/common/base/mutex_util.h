// Named mutexes kept open for the life of the process (or until closed).
#pragma once

#include <string_view>

namespace base {

enum class NamedMutexResult {
  kCreated,        // this call created it; the handle is kept
  kAlreadyExists,  // a handle is open, in this process or another
  kError,          // it could not be created (for example a read-only machine root)
};

// Creates and owns the mutex "Global\\<name>" (global) or "<name>", telling an error to create
// apart from an existing mutex; *error gets the system's error number for kError. The handle is
// kept until CloseNamedMutex or exit. An existing mutex is only looked at and no handle is kept
// for it, unless another process made it between the look and the create.
NamedMutexResult CreateNamedMutexChecked(std::string_view name, bool global, int* error = nullptr);

// The same as a bool: true when it already existed or its existence cannot be told (an error),
// false when this call created it.
bool CreateNamedMutex(std::string_view name, bool global);

// Releases the handle kept for that name; false when none was kept.
bool CloseNamedMutex(std::string_view name, bool global);

}  // namespace base
