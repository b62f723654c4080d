// Version comparison, splitting and replacing text, and option command lines.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Compares dotted versions part by part over the longer of the two; a missing part counts as
// 0 and a part without a number is lower than any number. -1, 0 or 1.
int CompareVersion(std::wstring_view a, std::wstring_view b);

// Parts between separators, empty parts kept; an empty text has no parts.
std::vector<std::wstring> SplitString(std::wstring_view text, std::wstring_view separator);

// Base-10 value of a part: leading blanks skipped, an optional "+", digits, trailing
// characters ignored. Empty, signed negative, digit-less or out-of-range parts: nullopt.
std::optional<uint64_t> ParseUInt(std::wstring_view part);

// Every occurrence of `pattern` replaced, never searching inserted text; an empty pattern
// leaves the text unchanged.
std::string ReplaceAll(const std::string& text, const std::string& pattern, const std::string& replacement);
std::string ReplaceAll(const char* text, const char* pattern, const char* replacement);
std::wstring ReplaceAll(const std::wstring& text, const std::wstring& pattern, const std::wstring& replacement);
std::wstring ReplaceAll(const wchar_t* text, const wchar_t* pattern, const wchar_t* replacement);

// The value as one double-quoted command-line word followed by a blank, so that the
// receiving program reads it back exactly (CommandLineToArgvW rules): quotes get a
// backslash, backslashes are doubled where they precede a quote or the closing quote.
std::wstring QuoteArg(std::string_view utf8_value);
std::wstring QuoteArgW(std::wstring_view value);

// "--name \"value\" " for each option in ascending name order.
std::wstring BuildCommandLine(const std::map<std::string, std::string>& options);
std::wstring BuildCommandLineW(const std::map<std::wstring, std::wstring>& options);

}  // namespace base
