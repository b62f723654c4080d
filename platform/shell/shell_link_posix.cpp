/*
 * Writes and reads shortcuts as desktop-entry text files. SaveShellLink names the entry after the
 * file's stem, builds Exec from the target's native path plus the arguments, and keeps the Windows
 * fields in X-Windows-* keys; the whole body is then written through ReplaceFile. LoadShellLink
 * reads only the header line and the keys it knows, ignores Type, Name and Exec, and needs
 * X-Windows-Target to be present.
 */
#include "platform/shell/shell_link.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/files/replace_file.h"
#include "platform/machine/machine.h"
#include "platform/text/text.h"

namespace platform::shell {
namespace {

constexpr char kHeader[] = "[Desktop Entry]";

// Values are single lines: newlines and backslashes are escaped as the desktop-entry format does.
std::string EscapeValue(const std::wstring& value) {
  std::string out;
  // Works on UTF-8 bytes. A multi-byte sequence never contains a backslash, CR or LF byte, so
  // non-ASCII text passes through unchanged.
  for (char c : platform::text::WideToUtf8(value)) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::wstring UnescapeValue(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash followed by any character other than n or r yields that character; a lone
    // trailing backslash is kept as it is.
    if (value[i] == '\\' && i + 1 < value.size()) {
      char n = value[++i];
      out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      out += value[i];
    }
  }
  return platform::text::Utf8ToWide(out);
}

}  // namespace

bool SaveShellLink(const std::wstring& file, const ShellLink& link) {
  if (file.empty() || link.target.empty()) return false;
  const std::string native = platform::machine::ToNativePath(file).string();
  if (native.empty()) return false;
  // Both separators count: "C:\Links\App.lnk" gives the stem "App.lnk", and the resize below makes
  // it "App".
  std::wstring stem = file.substr(file.find_last_of(L"\\/") == std::wstring::npos ? 0 : file.find_last_of(L"\\/") + 1);
  if (auto dot = stem.rfind(L'.'); dot != std::wstring::npos) stem.resize(dot);
  std::ostringstream text;
  text << kHeader << "\n"
       << "Type=Application\n"
       << "Name=" << EscapeValue(stem) << "\n"
       << "Exec=" << EscapeValue(platform::text::Utf8ToWide(platform::machine::ToNativePath(link.target).string()))
       << (link.arguments.empty() ? "" : " ") << EscapeValue(link.arguments) << "\n"
       << "X-Windows-Target=" << EscapeValue(link.target) << "\n"
       << "X-Windows-Arguments=" << EscapeValue(link.arguments) << "\n"
       << "Comment=" << EscapeValue(link.description) << "\n"
       << "Icon=" << EscapeValue(link.icon_location) << "\n"
       << "X-Windows-IconIndex=" << link.icon_index << "\n";
  const std::string body = text.str();
  // Replaced whole; a link at the file's name is replaced, not followed. A file whose folder
  // was not synced is saved all the same: it is there to be opened.
  return platform::files::ReplaceFile(native, body, nullptr, 0644) != platform::files::ReplaceResult::kUnchanged;
}

std::optional<ShellLink> LoadShellLink(const std::wstring& file) {
  const std::string native = platform::machine::ToNativePath(file).string();
  if (native.empty()) return std::nullopt;
  std::ifstream in(native, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return std::nullopt;
  ShellLink link;
  bool has_target = false;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "X-Windows-Target") {
      link.target = UnescapeValue(value);
      has_target = true;
    } else if (key == "X-Windows-Arguments") {
      link.arguments = UnescapeValue(value);
    } else if (key == "Comment") {
      link.description = UnescapeValue(value);
    } else if (key == "Icon") {
      link.icon_location = UnescapeValue(value);
    } else if (key == "X-Windows-IconIndex") {
      // A non-numeric index reads as 0.
      link.icon_index = std::atoi(value.c_str());
    }
  }
  if (!has_target) return std::nullopt;
  return link;
}

}  // namespace platform::shell
