// Run-time loading of a shared library by full path (LoadLibrary/GetProcAddress).
// Libraries are never unloaded.
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>

namespace platform::dynlib {

// One function of a library for a table of them (a struct of function pointers): the table's
// field and the function's name in the library, e.g. {&Table::open, "sd_journal_open"}.
template <typename Table>
class Import {
 public:
  template <typename Fn>
    requires std::is_function_v<Fn>
  Import(Fn* Table::*field, const char* name)
      : name_(name), set_([field](Table& table, void* symbol) { table.*field = reinterpret_cast<Fn*>(symbol); }) {}

  const char* name() const { return name_; }
  void Set(Table& table, void* symbol) const { set_(table, symbol); }

 private:
  const char* name_;
  std::function<void(Table&, void*)> set_;
};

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

  // The system library `file_name` loaded and every function of `imports` found in it: the whole
  // table, or nothing (with the reason in `error`) when the library or any function is missing.
  // The table is plain function pointers, so a caller keeps it in a function-local static.
  template <typename Table>
  static std::optional<Table> LoadFunctions(const std::string& file_name, std::initializer_list<Import<Table>> imports,
                                            std::string* error = nullptr) {
    const DynamicLibrary library = LoadSystem(file_name, false, error);
    if (!library.loaded()) {
      if (error) *error = "cannot load " + file_name + ": " + *error;
      return std::nullopt;
    }
    return library.Functions(file_name, imports, error);
  }

  // Every function of `imports` in this library (named `what` in `error`): the whole table or
  // nothing.
  template <typename Table>
  std::optional<Table> Functions(const std::string& what, std::initializer_list<Import<Table>> imports,
                                 std::string* error = nullptr) const {
    Table table{};
    for (const Import<Table>& import : imports) {
      void* symbol = Symbol(import.name());
      if (!symbol) {
        if (error) *error = std::string("no ") + import.name() + " in " + what;
        return std::nullopt;
      }
      import.Set(table, symbol);
    }
    return table;
  }

  bool loaded() const { return handle_ != nullptr; }
  void* Symbol(const char* name) const;

 private:
  void* handle_ = nullptr;
};

}  // namespace platform::dynlib
