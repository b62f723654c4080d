// The machine: a directory tree that stands for one Windows machine.
//
// The machine root is PLAYNOOK_MACHINE if set, else $XDG_DATA_HOME/playnook-machine
// (else ~/.local/share/playnook-machine). Drive letters map to folders below it
// (C: -> drive_c, D: -> drive_d) unless PLAYNOOK_DRIVES="C=/path;D=/path" replaces the map.
// The environment is read once; tests call ResetMachineForTesting() after changing it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace platform::machine {

struct DriveMapping {
  wchar_t letter = L'C';       // upper case
  std::filesystem::path native;  // the folder the drive's root maps to
};

// The machine root folder (native path). Created on first use.
std::filesystem::path MachineRoot();

// The machine root of a process with these settings, by the rule above: `machine`
// (PLAYNOOK_MACHINE), else `xdg_data_home`/playnook-machine, else `home`/.local/share/...,
// else the home folder of user `uid`. Null or empty values count as unset.
std::filesystem::path MachineRootFor(const char* machine, const char* xdg_data_home, const char* home,
                                     unsigned uid);

// Drive map, sorted by letter. C: is always present and is the system drive.
std::vector<DriveMapping> Drives();
std::optional<DriveMapping> FindDrive(wchar_t letter);

// Windows path -> native path at the file-system boundary. Accepts "C:\\a\\b", "C:/a/b",
// "\\\\?\\C:\\a". Relative paths and paths on unmapped drives give an empty path.
std::filesystem::path ToNativePath(const std::wstring& windows_path);

// Native path -> Windows path on the drive whose folder holds it (longest match).
std::optional<std::wstring> ToWindowsPath(const std::filesystem::path& native);

// The drive whose folder holds the native path (longest match), if any.
std::optional<DriveMapping> DriveOfNativePath(const std::filesystem::path& native);

// Whether the drive's folder is there: a drive whose folder has gone is a drive that has gone.
bool DrivePresent(const DriveMapping& drive);

// Creates a folder and its missing parents as Windows does, one level below another: a drive's
// root is never made, so a path on a drive that has gone fails with ENODEV. Paths outside every
// drive are made as asked. True when the folder exists afterwards.
bool CreateFolders(const std::filesystem::path& native, std::error_code& ec);

// The user the machine's per-user state belongs to: the invoking user under sudo/pkexec,
// else the effective user.
std::wstring UserName();
unsigned UserId();

// Folders of the machine's own state (native): registry hives, named-object locks.
std::filesystem::path MachineStateDir(const std::string& name);

// Re-reads PLAYNOOK_MACHINE and PLAYNOOK_DRIVES (tests only).
void ResetMachineForTesting();

}  // namespace platform::machine
