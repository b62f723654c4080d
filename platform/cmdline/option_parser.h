// Long command-line options: "--name value" or "--name=value", of integer, unsigned 64-bit and
// wide-string type, registered by name and read back by type.
//
// Parsing never stops early: an unknown option, an option without a value or a value that does
// not read as the option's type is recorded in Errors() and skipped; such an option does not
// count as given. When an option appears more than once, its last readable value counts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::cmdline {

enum class OptionType { kInt, kUint64, kWString };

class OptionParser {
 public:
  // Registers an option by its long name (without the dashes). A second registration of a
  // name replaces the first.
  void AddInt(std::string name, std::string description = {});
  void AddUint64(std::string name, std::string description = {});
  void AddWString(std::string name, std::string description = {});

  // Parses an argument vector whose first element is the program (as argv). Returns true when
  // nothing was reported. Values of an earlier Parse are dropped.
  bool Parse(const std::vector<std::wstring>& argv);

  // True when the option was given with a readable value.
  bool Exist(std::string_view name) const;

  // The given option's value; nothing when it was not given, is not registered or has another
  // type.
  std::optional<int> GetInt(std::string_view name) const;
  std::optional<std::uint64_t> GetUint64(std::string_view name) const;
  std::optional<std::wstring> GetWString(std::string_view name) const;

  const std::vector<std::string>& Errors() const { return errors_; }

  // Strict readers used for the typed options: optional sign (integers) and decimal digits,
  // nothing else, within the type's range.
  static std::optional<int> ReadInt(std::wstring_view text);
  static std::optional<std::uint64_t> ReadUint64(std::wstring_view text);

 private:
  using Value = std::variant<int, std::uint64_t, std::wstring>;
  struct Option {
    OptionType type = OptionType::kInt;
    std::string description;
  };

  void Add(std::string name, OptionType type, std::string description);
  const Option* Find(std::string_view name) const;
  bool IsOptionToken(std::wstring_view token) const;

  std::map<std::string, Option, std::less<>> options_;
  std::map<std::string, Value, std::less<>> values_;
  std::vector<std::string> errors_;
};

// The running process's argument vector (program first), as wide strings.
std::vector<std::wstring> CurrentProcessArguments();

}  // namespace platform::cmdline
