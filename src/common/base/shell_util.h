// Starting other programs: the shell's "open", the de-elevated start and COM registration.
// Results are Windows error codes (0 success); nothing throws.
#pragma once

#include <cstdint>
#include <string>

namespace base {

inline constexpr uint32_t kInfiniteWait = 0xFFFFFFFF;

// Show commands (SW_*); the window-less stand-in has no use for them beyond the record.
inline constexpr uint8_t kSwHide = 0;
inline constexpr uint8_t kSwShowNormal = 1;

// Opens `file` (a program is started with `parameters`, a URL or document goes to the desktop's
// opener). With `wait`, waits up to `timeout_ms` (kInfiniteWait: no limit) and stores the exit
// code, 259 while it still runs. Returns 0, 2 for an empty or missing file, else the error.
uint32_t ShellExecuteAndWait(const std::wstring& file, const std::wstring& parameters, uint32_t* exit_code,
                             bool wait, const std::wstring& working_dir, uint8_t show, uint32_t timeout_ms);

// Same, waiting at most 5000 ms; returns the program's exit code (259 while it runs), 2 for an
// empty file, else the error.
uint32_t ShellExecuteAndWaitNoUi(const std::wstring& file, const std::wstring& parameters,
                                 const std::wstring& working_dir);

// Starts `exe` with `arguments` as the invoking user when elevated, waits at most 5000 ms and
// stores the exit code. 0 on success, 2 for a missing program, else the error.
uint32_t CreateProcessRestricted(const std::wstring& exe, const std::wstring& arguments,
                                 uint32_t* exit_code = nullptr);

// regsvr32 of the system folder, never found through a search path.
std::wstring SystemRegsvr32Path();

// Runs the system folder's regsvr32 with "/s" and the DLL path, waits for it without a time-out
// and returns its exit code; kRegsvr32NotStarted when it cannot be started.
inline constexpr uint32_t kRegsvr32NotStarted = 0xFFFFFFFF;
uint32_t RegisterComServer(const std::wstring& dll_path);

}  // namespace base
