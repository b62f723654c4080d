#include "platform/process/command_line.h"

namespace platform::process {
namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// Reads one argument starting at `i` (not a blank) by the rules for arguments after the
// program name; leaves `i` on the blank or end that follows it.
std::wstring ReadWord(std::wstring_view s, size_t& i) {
  std::wstring word;
  bool quoted = false;
  const size_t n = s.size();
  while (i < n) {
    wchar_t c = s[i];
    if (IsBlank(c) && !quoted) break;
    if (c == L'\\') {
      size_t j = i;
      while (j < n && s[j] == L'\\') ++j;
      size_t count = j - i;
      if (j < n && s[j] == L'"') {
        word.append(count / 2, L'\\');
        if (count % 2 == 1) {
          word.push_back(L'"');
          i = j + 1;
        } else {
          i = j;  // the quote opens or closes a quoted part
        }
      } else {
        word.append(count, L'\\');
        i = j;
      }
      continue;
    }
    if (c == L'"') {
      if (quoted && i + 1 < n && s[i + 1] == L'"') {
        word.push_back(L'"');  // a literal quote, and the quoted part ends
        quoted = false;
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    word.push_back(c);
    ++i;
  }
  return word;
}

}  // namespace

std::vector<std::wstring> SplitParameters(std::wstring_view parameters) {
  std::vector<std::wstring> words;
  size_t i = 0;
  for (;;) {
    while (i < parameters.size() && IsBlank(parameters[i])) ++i;
    if (i >= parameters.size()) break;
    words.push_back(ReadWord(parameters, i));
  }
  return words;
}

std::vector<std::wstring> SplitCommandLine(std::wstring_view command_line) {
  std::vector<std::wstring> words;
  size_t i = 0;
  while (i < command_line.size() && IsBlank(command_line[i])) ++i;
  if (i >= command_line.size()) return words;
  std::wstring first;
  if (command_line[i] == L'"') {
    size_t close = command_line.find(L'"', i + 1);
    if (close == std::wstring_view::npos) close = command_line.size();
    first.assign(command_line.substr(i + 1, close - i - 1));
    i = close < command_line.size() ? close + 1 : close;
  } else {
    size_t end = i;
    while (end < command_line.size() && !IsBlank(command_line[end])) ++end;
    first.assign(command_line.substr(i, end - i));
    i = end;
  }
  words.push_back(std::move(first));
  for (std::wstring& w : SplitParameters(command_line.substr(i))) words.push_back(std::move(w));
  return words;
}

}  // namespace platform::process
