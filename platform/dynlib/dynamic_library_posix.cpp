#include "platform/dynlib/dynamic_library.h"

#include <dlfcn.h>

namespace platform::dynlib {

DynamicLibrary DynamicLibrary::Load(const std::filesystem::path& path, std::string* error) {
  DynamicLibrary lib;
  if (!path.is_absolute()) {
    if (error) *error = "not an absolute path";
    return lib;
  }
  lib.handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib.handle_ && error) {
    const char* e = ::dlerror();
    *error = e ? e : "dlopen failed";
  }
  return lib;
}

void* DynamicLibrary::Symbol(const char* name) const {
  if (!handle_) return nullptr;
  return ::dlsym(handle_, name);
}

}  // namespace platform::dynlib
