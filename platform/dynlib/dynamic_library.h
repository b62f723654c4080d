// Run-time loading of a shared library by full path (LoadLibrary/GetProcAddress).
// Libraries are never unloaded.
#pragma once

#include <filesystem>
#include <string>

namespace platform::dynlib {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  // Loads the library at `path` (an absolute native path; nothing is searched).
  static DynamicLibrary Load(const std::filesystem::path& path, std::string* error = nullptr);
  // A library of the system by its file name ("libSDL2-2.0.so.0"), found where the loader finds
  // a program's own libraries. With `only_if_loaded` nothing is loaded: the library is found only
  // when the process has it already.
  static DynamicLibrary LoadSystem(const std::string& file_name, bool only_if_loaded = false,
                                   std::string* error = nullptr);

  bool loaded() const { return handle_ != nullptr; }
  void* Symbol(const char* name) const;

 private:
  void* handle_ = nullptr;
};

}  // namespace platform::dynlib
