/*
 * Opens libraries with dlopen and RTLD_NOW, so a missing symbol fails the load at once, and
 * RTLD_LOCAL, so their symbols do not serve libraries loaded later. On failure the handle stays
 * null and Symbol answers null; nothing calls dlclose.
 */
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

DynamicLibrary DynamicLibrary::LoadSystem(const std::string& file_name, bool only_if_loaded, std::string* error) {
  DynamicLibrary lib;
  // A slash would make dlopen take the name as a path, so only bare names reach the loader's
  // search.
  if (file_name.empty() || file_name.find('/') != std::string::npos) {
    if (error) *error = "not a library file name";
    return lib;
  }
  // RTLD_NOLOAD returns a handle only for a library the process has already loaded.
  lib.handle_ = ::dlopen(file_name.c_str(), RTLD_NOW | RTLD_LOCAL | (only_if_loaded ? RTLD_NOLOAD : 0));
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
