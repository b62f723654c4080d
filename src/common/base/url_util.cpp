/*
 * Splits a URL into the text before its query and its name=value pairs, using hand-written scans
 * that match the two regular-expression searches named below. It also writes the registry keys
 * that have Windows open a URL scheme with a given program.
 */
#include "src/common/base/url_util.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "src/common/base/registry_util.h"

namespace base {
namespace {

bool IsLineTerminator(char c) { return c == '\n' || c == '\r'; }
bool IsPairDelimiter(char c) { return c == '?' || c == '&' || c == '='; }

// What the search "(.+)\?" finds: in the first line that holds a "?" after its first
// character, everything before that line's last "?".
std::string FindBase(std::string_view url) {
  size_t line_start = 0;
  // The "<=" lets an empty last line after a trailing terminator be examined; an empty URL runs
  // the loop once and returns empty.
  while (line_start <= url.size()) {
    size_t line_end = line_start;
    while (line_end < url.size() && !IsLineTerminator(url[line_end])) ++line_end;
    std::string_view line = url.substr(line_start, line_end - line_start);
    size_t q = line.rfind('?');
    // Requiring q > 0 means a line that starts with its only "?" does not match. Example: "a?b?c"
    // gives "a?b", while "?x" gives nothing and the next line is tried.
    if (q != std::string_view::npos && q > 0) return std::string(line.substr(0, q));
    if (line_end >= url.size()) break;
    // Only one terminator is skipped, so "\r\n" yields an empty line in between, and an empty line
    // can never match.
    line_start = line_end + 1;
  }
  return {};
}

}  // namespace

UrlQuery ParseUrlQuery(std::string_view url) {
  UrlQuery result;
  result.base = FindBase(url);
  // Repeated searches for "([^?&=]+)=([^?&]*)": the first non-empty run of name characters
  // that ends at "=", then the value up to the next "?" or "&".
  size_t pos = 0;
  while (pos < url.size()) {
    size_t run_start = pos;
    bool found = false;
    size_t i = pos;
    // Any of "?&=" ends the current run, and only an "=" after a non-empty run completes a name.
    // Example: "x?a=1&=2&b=" gives a→"1" and b→"", while "=2" is passed over because its run is
    // empty.
    for (; i < url.size(); ++i) {
      if (!IsPairDelimiter(url[i])) continue;
      if (url[i] == '=' && i > run_start) {
        found = true;
        break;
      }
      run_start = i + 1;
    }
    if (!found) break;
    std::string name(url.substr(run_start, i - run_start));
    size_t value_start = i + 1, value_end = value_start;
    while (value_end < url.size() && url[value_end] != '?' && url[value_end] != '&') ++value_end;
    result.params[std::move(name)] = std::string(url.substr(value_start, value_end - value_start));
    // The scan resumes at the "?" or "&" that stopped the value, and that character resets the
    // next run.
    pos = value_end;
  }
  return result;
}

bool RegisterUrlProtocol(std::wstring_view scheme, std::wstring_view description, std::wstring_view handler_exe) {
  const std::wstring key(scheme);
  const std::wstring exe(handler_exe);
  bool ok = true;
  ok &= RegWriteString(kHkeyClassesRoot, key, L"", description);
  // The shell treats a key with a "URL Protocol" value as a URL scheme; here the value's data is
  // the handler path.
  ok &= RegWriteString(kHkeyClassesRoot, key, L"URL Protocol", exe);
  // An icon location of "path,1" selects the icon with index 1 in the program's resources.
  ok &= RegWriteString(kHkeyClassesRoot, key + L"\\DefaultIcon", L"", exe + L",1");
  ok &= RegWriteString(kHkeyClassesRoot, key + L"\\shell", L"", L"");
  ok &= RegWriteString(kHkeyClassesRoot, key + L"\\shell\\open", L"", L"");
  // The shell replaces %1 with the whole URL; quoting both parts keeps paths and URLs that contain
  // spaces whole.
  ok &= RegWriteString(kHkeyClassesRoot, key + L"\\shell\\open\\command", L"",
                       fmt::format(L"\"{}\" \"%1\"", exe));
  return ok;
}

}  // namespace base
