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

  bool loaded() const { return handle_ != nullptr; }
  void* Symbol(const char* name) const;

 private:
  void* handle_ = nullptr;
};

}  // namespace platform::dynlib
