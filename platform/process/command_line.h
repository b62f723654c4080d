// Windows command-line text <-> argument vectors.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::process {

// Splits a parameter string (the part after the program name) by the CommandLineToArgvW
// rules for arguments after the first:
// - blanks (space, tab) separate words outside double quotes;
// - 2n backslashes before a double quote give n backslashes and the quote opens or closes
//   a quoted part; 2n+1 backslashes before a quote give n backslashes and a literal quote;
// - backslashes not followed by a quote are literal;
// - inside a quoted part, two double quotes give one literal quote and end the part;
// - "" alone is an empty word.
// An empty or blank-only text gives no words.
std::vector<std::wstring> SplitParameters(std::wstring_view parameters);

// Splits a whole command line: the first word follows the program-name rule (up to the next
// blank, or between the first pair of quotes, no backslash escapes), the rest as above.
std::vector<std::wstring> SplitCommandLine(std::wstring_view command_line);

}  // namespace platform::process
