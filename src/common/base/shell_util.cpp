/*
 * Starts other programs through the platform's process layer and converts the outcomes to
 * Windows-style numbers. The result is 0 for success, kErrorFileNotFound for an empty or absent
 * program, and otherwise the error reported by the start. Each function starts one process; where
 * it waits, it hands back the wait's result as the exit code.
 */
#include "src/common/base/shell_util.h"

#include <optional>

#include "platform/files/file_info.h"
#include "platform/machine/known_folders.h"
#include "platform/machine/machine.h"
#include "platform/machine/win_path.h"
#include "platform/process/process.h"

namespace base {
namespace {

// kInfiniteWait becomes no limit; any other value, including 0, is a limit in milliseconds.
std::optional<std::chrono::milliseconds> Timeout(uint32_t ms) {
  if (ms == kInfiniteWait) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace

uint32_t ShellExecuteAndWait(const std::wstring& file, const std::wstring& parameters, uint32_t* exit_code,
                             bool wait, const std::wstring& working_dir, uint8_t /*show*/, uint32_t timeout_ms) {
  if (file.empty()) return platform::process::kErrorFileNotFound;
  platform::process::StartOptions options;
  options.working_dir = working_dir;
  platform::process::StartResult r = platform::process::ShellOpen(file, parameters, options);
  if (!r.process) return r.error;
  // Without wait, the function returns 0 as soon as the process starts and leaves *exit_code
  // untouched.
  if (wait) {
    uint32_t code = r.process->Wait(Timeout(timeout_ms));
    // Stored even when the wait timed out, so the caller sees the still-running code rather than
    // an exit status.
    if (exit_code) *exit_code = code;
  }
  return 0;
}

uint32_t ShellExecuteAndWaitNoUi(const std::wstring& file, const std::wstring& parameters,
                                 const std::wstring& working_dir) {
  if (file.empty()) return platform::process::kErrorFileNotFound;
  platform::process::StartOptions options;
  options.working_dir = working_dir;
  platform::process::StartResult r = platform::process::ShellOpen(file, parameters, options);
  if (!r.process) return r.error;
  // The wait result is returned as is, so 0 means either a start failure-free run that exited with
  // 0 or nothing else.
  return r.process->Wait(std::chrono::milliseconds(5000));
}

uint32_t CreateProcessRestricted(const std::wstring& exe, const std::wstring& arguments, uint32_t* exit_code) {
  if (exe.empty()) return platform::process::kErrorFileNotFound;
  // A native path ("/...") is taken as it is, a Windows path is mapped onto the drives.
  const platform::files::Path path =
      exe[0] == L'/' ? platform::files::Path(platform::files::NativePath(exe)) : platform::files::Path(exe);
  // The existence check uses the converted path, while StartProcess receives exe as given.
  if (!platform::files::Exists(path)) return platform::process::kErrorFileNotFound;
  platform::process::StartOptions options;
  // Asks the platform to start the child without the caller's elevation.
  options.de_elevate = true;
  platform::process::StartResult r = platform::process::StartProcess(exe, arguments, options);
  if (!r.process) return r.error;
  uint32_t code = r.process->Wait(std::chrono::milliseconds(5000));
  if (exit_code) *exit_code = code;
  return 0;
}

std::wstring SystemRegsvr32Path() {
  return platform::machine::winpath::Join(
      platform::machine::GetKnownFolder(platform::machine::KnownFolder::kSystem, false), L"regsvr32.exe");
}

uint32_t RegisterComServer(const std::wstring& dll_path) {
  // The quotes keep a DLL path with spaces as one argument, e.g. /s "C:\My Libs\a.dll".
  platform::process::StartResult r = platform::process::StartProcess(SystemRegsvr32Path(), L"/s \"" + dll_path + L"\"");
  if (!r.process) return kRegsvr32NotStarted;
  return r.process->Wait(std::nullopt);
}

}  // namespace base
