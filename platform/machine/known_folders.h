// Wine-like known folders inside C:. All results are Windows paths.
#pragma once

#include <string>

namespace platform::machine {

enum class KnownFolder {
  kWindows,             // C:\Windows
  kSystem,              // C:\Windows\System32
  kProgramFiles,        // C:\Program Files
  kProgramFilesX86,     // C:\Program Files (x86)
  kProgramData,         // C:\ProgramData
  kUserProfile,         // C:\Users\<user>
  kRoamingAppData,      // C:\Users\<user>\AppData\Roaming
  kLocalAppData,        // C:\Users\<user>\AppData\Local
  kTemp,                // C:\Users\<user>\AppData\Local\Temp (private, 0700)
  kDesktop,             // C:\Users\<user>\Desktop
  kCommonDesktop,       // C:\Users\Public\Desktop
  kPrograms,            // <roaming>\Microsoft\Windows\Start Menu\Programs
  kCommonPrograms,      // C:\ProgramData\Microsoft\Windows\Start Menu\Programs
  kStartMenu,           // <roaming>\Microsoft\Windows\Start Menu
  kCommonStartMenu,     // C:\ProgramData\Microsoft\Windows\Start Menu
};

// The folder's Windows path; with create, the folder and its parents are made
// (the temp folder with mode 0700). Returns an empty string if it cannot be made.
std::wstring GetKnownFolder(KnownFolder folder, bool create = true);

}  // namespace platform::machine
