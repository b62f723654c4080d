/*
 * Helpers for text and command lines. CompareVersion is built on SplitString and ParseUInt.
 * BuildCommandLine and BuildCommandLineW join options whose values go through QuoteArg or
 * QuoteArgW.
 */
#include "src/common/base/command_line_util.h"

#include "platform/text/text.h"

namespace base {
namespace {

// Works on a copy. Skipping past the inserted replacement keeps the loop finite: replacing "a"
// with "aa" in "aa" gives "aaaa". The empty-pattern guard matters because find of an empty pattern
// always matches.
template <typename S>
S ReplaceAllImpl(const S& text, const S& pattern, const S& replacement) {
  S out = text;
  if (pattern.empty()) return out;
  size_t pos = 0;
  while ((pos = out.find(pattern, pos)) != S::npos) {
    out.replace(pos, pattern.size(), replacement);
    pos += replacement.size();
  }
  return out;
}

}  // namespace

// A separator at the ends gives empty parts: "1.2." splits into "1", "2" and "".
std::vector<std::wstring> SplitString(std::wstring_view text, std::wstring_view separator) {
  std::vector<std::wstring> parts;
  if (text.empty()) return parts;
  if (separator.empty()) {
    parts.emplace_back(text);
    return parts;
  }
  size_t start = 0;
  for (;;) {
    size_t hit = text.find(separator, start);
    if (hit == std::wstring_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, hit - start));
    start = hit + separator.size();
  }
}

// Skips blanks (space and tab through carriage return), then reads digits. For example "  +12abc"
// gives 12 and "-1" gives nullopt because no digit follows. The bound test rejects a digit before
// value * 10 + d could wrap.
std::optional<uint64_t> ParseUInt(std::wstring_view part) {
  size_t i = 0;
  while (i < part.size() && (part[i] == L' ' || (part[i] >= L'\t' && part[i] <= L'\r'))) ++i;
  if (i < part.size() && part[i] == L'+') ++i;
  size_t digits = 0;
  uint64_t value = 0;
  for (; i < part.size() && part[i] >= L'0' && part[i] <= L'9'; ++i, ++digits) {
    uint64_t d = static_cast<uint64_t>(part[i] - L'0');
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

// A missing part is 0, so "1.2" equals "1.2.0". "1.x" is below "1.0" because "x" has no number.
// Two number-less parts are skipped, and "" equals "0".
int CompareVersion(std::wstring_view a, std::wstring_view b) {
  std::vector<std::wstring> pa = SplitString(a, L"."), pb = SplitString(b, L".");
  const size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    std::optional<uint64_t> x = i < pa.size() ? ParseUInt(pa[i]) : std::optional<uint64_t>(0);
    std::optional<uint64_t> y = i < pb.size() ? ParseUInt(pb[i]) : std::optional<uint64_t>(0);
    if (!x && !y) continue;
    if (x && !y) return 1;
    if (!x && y) return -1;
    if (*x != *y) return *x > *y ? 1 : -1;
  }
  return 0;
}

std::string ReplaceAll(const std::string& text, const std::string& pattern, const std::string& replacement) {
  return ReplaceAllImpl(text, pattern, replacement);
}
std::string ReplaceAll(const char* text, const char* pattern, const char* replacement) {
  return ReplaceAllImpl(std::string(text ? text : ""), std::string(pattern ? pattern : ""),
                        std::string(replacement ? replacement : ""));
}
std::wstring ReplaceAll(const std::wstring& text, const std::wstring& pattern, const std::wstring& replacement) {
  return ReplaceAllImpl(text, pattern, replacement);
}
std::wstring ReplaceAll(const wchar_t* text, const wchar_t* pattern, const wchar_t* replacement) {
  return ReplaceAllImpl(std::wstring(text ? text : L""), std::wstring(pattern ? pattern : L""),
                        std::wstring(replacement ? replacement : L""));
}

// Backslashes are held back until the next character is known. Before a quote they are doubled
// plus one, before other characters they are kept as they are, and at the end they are doubled
// because the closing quote follows. An empty value still yields "" so the argument is not lost.
std::wstring QuoteArgW(std::wstring_view value) {
  if (value.empty()) return L"\"\" ";
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : value) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(2 * backslashes + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(2 * backslashes, L'\\');
  out += L"\" ";
  return out;
}

std::wstring QuoteArg(std::string_view utf8_value) { return QuoteArgW(platform::text::Utf8ToWide(utf8_value)); }

// The map iterates in ascending name order. Names are not quoted, and each option ends with a
// blank, so the result has a trailing blank.
std::wstring BuildCommandLine(const std::map<std::string, std::string>& options) {
  std::wstring out;
  for (const auto& [name, value] : options) {
    out += L"--" + platform::text::Utf8ToWide(name) + L" ";
    out += QuoteArg(value);
  }
  return out;
}

std::wstring BuildCommandLineW(const std::map<std::wstring, std::wstring>& options) {
  std::wstring out;
  for (const auto& [name, value] : options) {
    out += L"--" + name + L" ";
    out += QuoteArgW(value);
  }
  return out;
}

}  // namespace base
