#include "analytics_sdk/report/utils/ini_file.h"

#include <optional>

#include "analytics_sdk/report/utils/path_util.h"
#include "platform/files/folders.h"
#include "platform/files/no_follow_file.h"
#include "platform/files/open_file.h"
#include "platform/text/text.h"

namespace Vintor::utils {
namespace {

std::wstring Trim(std::wstring_view s) {
  size_t b = s.find_first_not_of(L" \t\r");
  if (b == std::wstring_view::npos) return std::wstring();
  size_t e = s.find_last_not_of(L" \t\r");
  return std::wstring(s.substr(b, e - b + 1));
}

namespace files = platform::files;

// An ini file larger than this is not read (its values read as unset).
constexpr std::size_t kMaxIniSize = 4u << 20;

// The file's lines; `text` (when given) gets its content, empty when it cannot be read.
std::vector<std::wstring> ReadLines(const files::NativePath& native, std::string* raw = nullptr) {
  std::vector<std::wstring> lines;
  std::string own;
  std::string& text = raw ? *raw : own;
  text.clear();
  if (!files::ReadFileNoFollow(native, kMaxIniSize, &text)) {
    text.clear();
    return lines;
  }
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(platform::text::Utf8ToWide(line));
    start = end + 1;
  }
  return lines;
}

std::optional<std::wstring> SectionName(const std::wstring& line) {
  std::wstring t = Trim(line);
  if (t.size() >= 2 && t.front() == L'[') {
    size_t close = t.find(L']');
    if (close != std::wstring::npos) return Trim(std::wstring_view(t).substr(1, close - 1));
  }
  return std::nullopt;
}

bool KeyOf(const std::wstring& line, std::wstring* key, std::wstring* value) {
  size_t eq = line.find(L'=');
  if (eq == std::wstring::npos) return false;
  std::wstring t = Trim(std::wstring_view(line).substr(0, eq));
  if (t.empty() || t[0] == L';') return false;
  *key = t;
  if (value) *value = Trim(std::wstring_view(line).substr(eq + 1));
  return true;
}

bool Same(const std::wstring& a, const std::wstring& b) { return platform::text::EqualsNoCase(a, b); }

// Writes `text` over the file in place: content equal to `old` (what the file held) is not
// written at all, and the file is cut only when the new text is shorter. (Replacing a file by
// rename or truncation makes the file system flush it at once, which would cost every event a
// disk write.) The folder is made when missing, never on a drive that has gone.
bool WriteWholeFile(const files::NativePath& native, const std::string& text, const std::string& old) {
  if (!old.empty() && old == text) return true;
  files::File out = files::File::Open(native, files::File::Mode::kOverwrite);
  if (!out.valid()) {
    if (!files::MakeFolders(native.parent_path())) return false;
    out = files::File::Open(native, files::File::Mode::kOverwrite);
  }
  if (!out.valid() || !out.Write(text)) return false;
  const std::optional<uint64_t> size = out.Size();
  if (size && *size > text.size() && !out.SetSize(text.size())) return false;
  return out.Close();
}

}  // namespace

std::wstring ReadProfileString(const std::wstring& file, const std::wstring& section,
                               const std::wstring& key, const std::wstring& default_value) {
  const files::NativePath native = NativePath(file);
  if (native.empty()) return default_value;
  bool in_section = false;
  for (const auto& line : ReadLines(native)) {
    if (auto name = SectionName(line)) {
      in_section = Same(*name, section);
      continue;
    }
    std::wstring k, v;
    if (in_section && KeyOf(line, &k, &v) && Same(k, key)) return v;
  }
  return default_value;
}

bool WriteProfileStrings(const std::wstring& file, const std::vector<ProfileEntry>& entries) {
  return WriteNativeProfileStrings(NativePath(file), entries);
}

bool WriteNativeProfileStrings(const platform::files::NativePath& native, const std::vector<ProfileEntry>& entries) {
  if (native.empty()) return false;
  std::string old;
  std::vector<std::wstring> lines = ReadLines(native, &old);
  for (const auto& entry : entries) {
    // Find the section, then the key inside it.
    size_t section_line = lines.size();
    size_t section_end = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
      auto name = SectionName(lines[i]);
      if (!name) continue;
      if (section_line != lines.size()) {
        section_end = i;
        break;
      }
      if (Same(*name, entry.section)) section_line = i;
    }
    std::wstring new_line = entry.key + L"=" + entry.value;
    if (section_line == lines.size()) {
      lines.push_back(L"[" + entry.section + L"]");
      lines.push_back(new_line);
      continue;
    }
    bool done = false;
    size_t last_content = section_line;
    for (size_t i = section_line + 1; i < section_end; ++i) {
      std::wstring k;
      if (KeyOf(lines[i], &k, nullptr)) {
        last_content = i;
        if (Same(k, entry.key)) {
          lines[i] = new_line;
          done = true;
          break;
        }
      }
    }
    if (!done) lines.insert(lines.begin() + static_cast<long>(last_content) + 1, new_line);
  }
  std::string text;
  for (const auto& line : lines) text += platform::text::WideToUtf8(line) + "\r\n";
  return WriteWholeFile(native, text, old);
}

}  // namespace Vintor::utils
