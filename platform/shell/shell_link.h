// Shortcut files (IShellLinkW + IPersistFile). A shortcut is a small text file in the
// desktop-entry form: the Windows target and arguments are kept as they were given, and Exec
// holds the native command so a Linux desktop can start it.
#pragma once

#include <optional>
#include <string>

namespace platform::shell {

struct ShellLink {
  std::wstring target;  // Windows path of the program
  std::wstring arguments;
  std::wstring description;
  std::wstring icon_location;
  int icon_index = 0;
};

// Writes the shortcut to `file` (a Windows path), replacing it; false on any failure.
bool SaveShellLink(const std::wstring& file, const ShellLink& link);
// Reads a shortcut written by SaveShellLink; nothing when the file is missing or no shortcut.
std::optional<ShellLink> LoadShellLink(const std::wstring& file);

}  // namespace platform::shell
