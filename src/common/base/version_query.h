// A file's version text and the Windows 7 test.
#pragma once

#include <string>

namespace base {

// The FileVersion text of the file's version record (Windows path); empty when it has none.
std::wstring GetFileVersionString(const std::wstring& path);

// Never Windows 7 here: there is no ntdll to ask, which the test answers with false.
bool IsWindows7();

}  // namespace base
