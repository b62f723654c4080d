// The installer's crash handler: when the process crashes (a fault, or an exception no handler
// caught), it reports installer_crash twice (a short report first, then one with the module and
// up to eight stack frames), writes the same facts to the application log and gives the
// reporting two seconds to send them; then the process ends by its original signal.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/crash/crash_catcher.h"

namespace feedback {

// The module holding an address: its file name (after the last "\" or "/") and load base;
// "Unknown" with a null base outside every module.
struct ModuleRecord {
  std::string name;
  const void* base = nullptr;
};
ModuleRecord GetModuleOfAddress(const void* address);

// The wait after the second report, for the reporting to take the two events.
inline constexpr std::chrono::milliseconds kCrashReportWait{2000};
// The longest a crashing thread waits for the report: the wait and time to build and log.
inline constexpr std::chrono::milliseconds kCrashHandlerBound{5000};

// Reports and logs the crash, then waits kCrashReportWait. Returns 0: the default handling
// (the end of the process by its signal) goes on.
int HandleCrash(const platform::crash::CrashRecord& record);
// The filter the crash handler runs: forwards to HandleCrash.
void CrashFilter(const platform::crash::CrashRecord& record);

// Start-up: installs CrashFilter as the process's crash filter (once). False when it could not
// be installed (logged).
bool InstallCrashHandler();

// Tests: replaces the wait after the second report (nullptr: a real sleep).
void SetCrashWaitForTesting(std::function<void(std::chrono::milliseconds)> wait);

}  // namespace feedback
