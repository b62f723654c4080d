// Named mutexes kept open for the life of the process (or until closed).
#pragma once

#include <string_view>

namespace base {

// Creates and owns the mutex "Global\\<name>" (global) or "<name>". True when it already
// existed (a handle is open in this process or another) or its existence cannot be told; no
// handle is then kept, unless another process made it between the look and the create.
// False when this call created it. The handle is kept until CloseNamedMutex or exit.
bool CreateNamedMutex(std::string_view name, bool global);

// Releases the handle kept for that name; false when none was kept.
bool CloseNamedMutex(std::string_view name, bool global);

}  // namespace base
