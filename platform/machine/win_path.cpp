/*
 * Pure string operations on Windows paths in wide text, accepting either separator. DriveLetter
 * and Split feed Normalize, which Parent and SamePath build on, while FileName, Stem and Extension
 * look only at the last component. Most entry points strip a long-path prefix first.
 */
#include "platform/machine/win_path.h"

#include <cwctype>

#include "platform/text/text.h"

namespace platform::machine::winpath {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::wstring StripLongPrefix(std::wstring_view path) {
  // Either separator is accepted in the prefix, so "//?/C:/x" becomes "C:/x".
  if (path.size() >= 4 && IsSeparator(path[0]) && IsSeparator(path[1]) && path[2] == L'?' && IsSeparator(path[3])) {
    return std::wstring(path.substr(4));
  }
  return std::wstring(path);
}

wchar_t DriveLetter(std::wstring_view path) {
  std::wstring p = StripLongPrefix(path);
  // Only ASCII letters count as drive letters.
  if (p.size() >= 2 && p[1] == L':' && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z'))) {
    return static_cast<wchar_t>(std::towupper(static_cast<wint_t>(p[0])));
  }
  return 0;
}

bool IsAbsolute(std::wstring_view path) {
  std::wstring p = StripLongPrefix(path);
  // "C:" alone and "C:x" are not absolute.
  return DriveLetter(p) != 0 && p.size() >= 3 && IsSeparator(p[2]);
}

std::vector<std::wstring> Split(std::wstring_view path) {
  std::vector<std::wstring> parts;
  std::wstring cur;
  for (wchar_t c : path) {
    if (IsSeparator(c)) {
      if (!cur.empty()) parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  return parts;
}

// Leading separators of b are dropped and one backslash is added only when a lacks one:
// Join("C:\a\", "\b") gives "C:\a\b".
std::wstring Join(std::wstring_view a, std::wstring_view b) {
  if (a.empty()) return std::wstring(b);
  if (b.empty()) return std::wstring(a);
  std::wstring out(a);
  size_t start = 0;
  while (start < b.size() && IsSeparator(b[start])) ++start;
  if (!IsSeparator(out.back())) out += L'\\';
  out.append(b.substr(start));
  return out;
}

// Whether the path is rooted decides what happens to "..". Rooted, a ".." above the root is
// dropped: "C:\..\b" gives "C:\b". Unrooted, it is kept: "a\..\..\b" gives "..\b", and "C:a\..\.."
// gives "C:..".
std::wstring Normalize(std::wstring_view path) {
  std::wstring p = StripLongPrefix(path);
  wchar_t drive = DriveLetter(p);
  bool rooted = false;
  std::wstring prefix;
  std::wstring_view rest = p;
  if (drive) {
    prefix = std::wstring(1, drive) + L":";
    rest = std::wstring_view(p).substr(2);
    rooted = !rest.empty() && IsSeparator(rest[0]);
  } else {
    rooted = !rest.empty() && IsSeparator(rest[0]);
  }
  std::vector<std::wstring> out;
  for (auto& part : Split(rest)) {
    if (part == L".") continue;
    if (part == L"..") {
      // Comparing with ".." lets leading ".." parts pile up, so "..\..\a" stays as it is.
      if (!out.empty() && out.back() != L"..") out.pop_back();
      else if (!rooted) out.push_back(part);
      continue;
    }
    out.push_back(part);
  }
  std::wstring result = prefix;
  if (rooted) result += L'\\';
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) result += L'\\';
    result += out[i];
  }
  return result;
}

std::wstring Parent(std::wstring_view path) {
  std::wstring n = Normalize(path);
  // Covers "C:", "C:\", and also drive-relative three-character text such as "C:a".
  if (n.size() <= 3 && DriveLetter(n)) return std::wstring();  // a drive root has no parent
  size_t pos = n.find_last_of(L'\\');
  if (pos == std::wstring::npos) return std::wstring();
  // The parent of "C:\a" is the root "C:\" with its backslash kept.
  if (pos == 2 && DriveLetter(n)) return n.substr(0, 3);
  return n.substr(0, pos);
}

// Works on the text as given, not normalized: trailing separators are skipped, so "C:\a\b\\" gives
// "b" and "C:\" gives "".
std::wstring FileName(std::wstring_view path) {
  size_t end = path.size();
  while (end > 0 && IsSeparator(path[end - 1])) --end;
  size_t pos = end;
  while (pos > 0 && !IsSeparator(path[pos - 1])) --pos;
  std::wstring name(path.substr(pos, end - pos));
  if (pos == 0 && DriveLetter(name)) name.erase(0, 2);  // "C:" or drive-relative "C:name"
  return name;
}

std::wstring Stem(std::wstring_view path) {
  std::wstring name = FileName(path);
  size_t dot = name.find_last_of(L'.');
  // A name that starts with its only dot, such as ".profile", has no extension. "a." gives stem
  // "a" and extension ".".
  if (dot == std::wstring::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::wstring Extension(std::wstring_view path) {
  std::wstring name = FileName(path);
  size_t dot = name.find_last_of(L'.');
  if (dot == std::wstring::npos || dot == 0) return std::wstring();
  return name.substr(dot);
}

bool SamePath(std::wstring_view a, std::wstring_view b) {
  // Both sides are normalized first, so "C:/a/./b" matches "c:\A\b".
  return text::EqualsNoCase(Normalize(a), Normalize(b));
}

bool IsPlainFileName(std::string_view name) {
  // A byte search is enough for UTF-8, because multibyte sequences never contain these ASCII
  // bytes.
  return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/:*?\"<>|") == std::string_view::npos;
}

}  // namespace platform::machine::winpath
