/*
 * Turns a caught crash into two installer_crash reports and matching log lines. HandleCrash first
 * sends the exception code alone. It then resolves the faulting module and each frame's module and
 * offset, sends again, and waits so the reporting can go out. InstallCrashHandler reads the
 * version ahead of time and registers CrashFilter, which keeps exceptions from leaving the
 * handler. The wait goes through a hook that tests swap under a mutex.
 */
#include "src/common/feedback/crash_handler.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "src/common/base/app_logger.h"
#include "src/common/base/setting_switch.h"
#include "src/common/report/reporter.h"

namespace feedback {
namespace {

std::mutex& WaitMutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::chrono::milliseconds)>& WaitHook() {
  static std::function<void(std::chrono::milliseconds)> hook;
  return hook;
}

void Wait(std::chrono::milliseconds duration) {
  // The hook is copied under the lock and run outside it, so a slow or sleeping hook does not hold
  // the mutex against SetCrashWaitForTesting.
  std::function<void(std::chrono::milliseconds)> hook;
  {
    std::lock_guard<std::mutex> lock(WaitMutex());
    hook = WaitHook();
  }
  if (hook) {
    hook(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

// Read once at installation, so a crash does not have to read the program file.
const std::string& InstallerVersion() {
  static const std::string version = GetSelfFileVersion();
  return version;
}

std::string FileNameOf(const std::string& path) {
  const size_t cut = path.find_last_of("\\/");
  // Example: "C:\x\a.dll" gives "a.dll"; a path with no separator is returned whole.
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

ModuleRecord GetModuleOfAddress(const void* address) {
  std::string path;
  const void* base = nullptr;
  if (!platform::crash::FindModule(address, &path, &base)) return {"Unknown", nullptr};
  return {FileNameOf(path), base};
}

int HandleCrash(const platform::crash::CrashRecord& record) {
  EventParams params{
      {"code", std::to_string(record.code)},
      {"type", "0"},
      {"installer_version", InstallerVersion()},
  };
  cobblet_report::Reporter::Instance().Report("installer_crash", params);
  APP_LOG("Crash detected! Code: 0x{:X}, Address: {:p}", record.code, record.address);

  const ModuleRecord module = GetModuleOfAddress(record.address);
  APP_LOG("Module: {} Base: {}", module.name, module.base);
  // The same map is reused, so the detailed report keeps the code and version of the first one;
  // "type" 1 marks it as the detailed one.
  params["type"] = std::string("1");
  params["extra_code"] = fmt::format("{}|{:p}|{:p}", module.name, module.base, record.address);

  // The clamp keeps a frame_count larger than the frames array from being read past kMaxFrames.
  const size_t frames = std::min(record.frame_count, platform::crash::kMaxFrames);
  APP_LOG("frames {}", frames);
  for (size_t i = 0; i < frames; ++i) {
    const void* frame = record.frames[i];
    const ModuleRecord frame_module = GetModuleOfAddress(frame);
    APP_LOG("[{}] {} {:p} {:p}", i, frame_module.name, frame_module.base, frame);
    // The offset from the module base is the same from one load to the next. For an unknown module
    // the base is null, so the offset is the raw address.
    const uintptr_t offset = reinterpret_cast<uintptr_t>(frame) - reinterpret_cast<uintptr_t>(frame_module.base);
    params[fmt::format("detail_code_{}", i)] = fmt::format("{}|{}", frame_module.name, offset);
  }
  cobblet_report::Reporter::Instance().Report("installer_crash", params);

  Wait(kCrashReportWait);
  return 0;
}

void CrashFilter(const platform::crash::CrashRecord& record) {
  // Nothing may escape the filter: the crashing thread must still end by its own signal.
  try {
    HandleCrash(record);
  } catch (...) {
  }
}

bool InstallCrashHandler() {
  // The version is read now, outside any crash, so the filter only reads the stored string.
  InstallerVersion();
  if (platform::crash::Install(CrashFilter, kCrashHandlerBound)) return true;
  APP_LOG("crash handler not installed");
  return false;
}

void SetCrashWaitForTesting(std::function<void(std::chrono::milliseconds)> wait) {
  std::lock_guard<std::mutex> lock(WaitMutex());
  WaitHook() = std::move(wait);
}

}  // namespace feedback
