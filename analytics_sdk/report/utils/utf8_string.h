// Text helpers of the SDK: UTF-8 validation and conversion from the ANSI code page.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace Vintor::utils {

// A validating UTF-8 string: assigning invalid text keeps the previous text and throws
// std::invalid_argument("Invalid UTF-8 string\n").
class Utf8String {
 public:
  Utf8String() = default;
  Utf8String& operator=(std::string_view text);

  const std::string& str() const { return text_; }
  size_t code_points() const { return code_points_; }

  // The validity rule; on success `code_points` gets the number of lead bytes.
  static bool Validate(std::string_view text, size_t* code_points);

 private:
  std::string text_;
  size_t code_points_ = 0;
};

// Valid UTF-8 is kept as it is; other text is converted from the ANSI code page (GBK);
// text that fits neither becomes "Invalid UTF-8 String".
std::string AnsiToUtf8(std::string_view text);

std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);

using ParamMap = std::map<std::string, std::string>;

// Inserts or overwrites every entry of `source` in `target`; with `convert`, values pass
// through AnsiToUtf8 first.
void MergeParams(ParamMap& target, const ParamMap& source, bool convert);

}  // namespace Vintor::utils
