/*
 * Reads graphics facts that other processes cached in the registry, classifies the GPU vendor,
 * reports power status and runs the OpenGL check program once per process. Cached values are
 * looked up under the instance's environment key, first in the current-user hive and then in the
 * machine hive. GraphicInfoDetector loads everything once in its constructor under its mutex, and
 * FetchOpenglInfo only sets the ready flag. GetOpenglDemoResult returns the stored result, or
 * posts one background run of RunOpenglDemoCheck, which writes the checker's exit code back as
 * that stored result.
 */
#include "src/common/sysinfo/graphics_info.h"


#include "platform/files/file_info.h"
#include "platform/machine/machine.h"
#include "platform/machine/win_path.h"
#include "platform/power/power.h"
#include "platform/process/process.h"
#include "platform/text/ascii.h"
#include "platform/text/text.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_util.h"
#include "src/common/base/task_runner.h"

namespace {

std::wstring CacheKey(const wchar_t* sub_key) {
  return MultiInst::GetInstance().GetEnvRegistryKey() + L"\\GraphicInfo\\" + sub_key;
}

std::string ReadCachedText(const wchar_t* sub_key, const wchar_t* name) {
  std::wstring key = CacheKey(sub_key);
  std::string text = platform::text::WideToUtf8(base::RegReadString(base::kHkeyCurrentUser, key, name, L""));
  // An empty user value falls through to the machine hive, not only a missing one.
  if (text.empty()) text = platform::text::WideToUtf8(base::RegReadString(base::kHkeyLocalMachine, key, name, L""));
  return text;
}

uint64_t ReadCachedNumber(const wchar_t* sub_key, const wchar_t* name) {
  std::wstring key = CacheKey(sub_key);
  uint64_t v = base::RegReadQword(base::kHkeyCurrentUser, key, name, 0);
  // A stored 0 in the user hive looks the same as an absent value, so the machine hive's value is
  // used instead.
  if (v == 0) v = base::RegReadQword(base::kHkeyLocalMachine, key, name, 0);
  return v;
}

}  // namespace

namespace base {

void GetPowerStatus(PowerStatus* status) {
  auto st = platform::power::GetSystemPowerStatus();
  // With no status the caller sees AC power and a full battery; ac_line_status and has_battery
  // keep whatever the caller's struct already held.
  if (!st) {
    status->on_ac = true;
    status->battery_saver = false;
    status->battery_level = 1.0;
    status->remaining_seconds = 0;
    return;
  }
  // 255 maps to a full level; any other percent is scaled to 0..1, so 45 gives 0.45.
  status->battery_level = st->battery_life_percent == 255 ? 1.0 : st->battery_life_percent / 100.0;
  status->battery_saver = st->system_status_flag != 0;
  status->ac_line_status = st->ac_line_status;
  status->on_ac = st->ac_line_status != 0;
  // has_battery is true only when bit 128 of the flag is clear.
  status->has_battery = (st->battery_flag & 128) == 0;
  auto seconds = [](uint32_t t) { return t == platform::power::kUnknownTime ? -1.0 : static_cast<double>(t); };
  // Line status 0 reports battery_life_time. On AC below full, it reports battery_full_life_time.
  // On AC at full it reports 0. kUnknownTime becomes -1 in either timed case.
  if (st->ac_line_status == 0) status->remaining_seconds = seconds(st->battery_life_time);
  else if (status->battery_level != 1.0) status->remaining_seconds = seconds(st->battery_full_life_time);
  else status->remaining_seconds = 0;
}

}  // namespace base

std::string ClassifyGpuVendor(const std::string& vendor, const std::string& renderer) {
  // Joining with a space lets a match in either string count. All checks but the last are
  // case-sensitive, and order decides: text containing both "Radeon" and "Intel" classes as "AMD".
  const std::string joined = vendor + " " + renderer;
  auto has = [&](const char* s) { return joined.find(s) != std::string::npos; };
  if (has("NVIDIA")) return "NVIDIA";
  if (has("AMD") || has("ATI") || has("Radeon")) return "AMD";
  if (has("Intel")) return "Intel";
  if (has("Qualcomm")) return "Qualcomm";
  if (platform::text::ContainsNoCaseAscii(joined, "Microsoft")) return "Microsoft";
  return "UNKNOWN";
}

GraphicInfoDetector& GraphicInfoDetector::GetInstance() {
  // Never destroyed: a probe that outlived the shutdown's wait may still use it at exit.
  static auto* const detector = new GraphicInfoDetector;
  return *detector;
}

GraphicInfoDetector::GraphicInfoDetector() {
  // Each loader takes the mutex itself, so the constructor must not hold it while calling them.
  LoadOpenglInfo();
  LoadDriverInfo();
}

void GraphicInfoDetector::LoadOpenglInfo() {
  std::lock_guard<std::mutex> lock(mutex_);
  opengl_vendor = ReadCachedText(L"Playnooker.exe", L"OpenglVendor");
  opengl_renderer = ReadCachedText(L"Playnooker.exe", L"OpenglRenderer");
  opengl_version = ReadCachedText(L"Playnooker.exe", L"OpenglVersion");
  opengl_major_version = static_cast<int32_t>(ReadCachedNumber(L"Playnooker.exe", L"OpenglMajorVersion"));
  opengl_minor_version = static_cast<int32_t>(ReadCachedNumber(L"Playnooker.exe", L"OpenglMinorVersion"));
  vendor_class = ClassifyGpuVendor(opengl_vendor, opengl_renderer);
}

void GraphicInfoDetector::LoadDriverInfo() {
  std::lock_guard<std::mutex> lock(mutex_);
  driver_version = ReadCachedText(L"dxdiag.exe", L"OpenglDriverVersion");
  driver_publish_date = ReadCachedText(L"dxdiag.exe", L"OpenglDriverPublishDate");
  second_vendor = ReadCachedText(L"dxdiag.exe", L"SecondGCVendor");
  second_renderer = ReadCachedText(L"dxdiag.exe", L"SecondGCRenderer");
  second_driver_version = ReadCachedText(L"dxdiag.exe", L"SecondGCDriverVersion");
  second_driver_publish_date = ReadCachedText(L"dxdiag.exe", L"SecondGCDriverPublishDate");
  uint64_t count = ReadCachedNumber(L"dxdiag.exe", L"GraphicCardCount");
  // A missing or zero count is reported as one card.
  card_count = count == 0 ? 1 : static_cast<int32_t>(count);
}

void GraphicInfoDetector::FetchOpenglInfo() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing is reloaded here; the fields keep the values the constructor read.
  ready_ = true;
}

bool GraphicInfoDetector::ready() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ready_;
}

namespace {

uint64_t ReadDemoResult(const std::wstring& env_key, uint64_t default_value) {
  return base::RegReadQword(base::kHkeyLocalMachine, env_key, L"OpenglDemoResult", default_value);
}

std::mutex g_check_mu;
std::function<void()> g_check_hook;  // guarded by g_check_mu
bool g_check_posted = false;         // guarded by g_check_mu

}  // namespace

OpenglCheckPlace CurrentOpenglCheckPlace() {
  const MultiInst& mi = MultiInst::GetInstance();
  return {mi.GetEnvRegistryKey(), mi.GetComponentVersionPath(kComponentEmulator, false)};
}

int32_t GetOpenglDemoResult() {
  const std::wstring env_key = MultiInst::GetInstance().GetEnvRegistryKey();
  // The default is sign-extended to 64 bits, so an absent value truncates back to
  // kOpenglNotChecked. RunOpenglDemoCheck writes with the same encoding, so negative results
  // round-trip.
  int32_t result = static_cast<int32_t>(static_cast<uint32_t>(
      ReadDemoResult(env_key, static_cast<uint64_t>(static_cast<int64_t>(kOpenglNotChecked)))));
  if (result != kOpenglNotChecked) return result;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(g_check_mu);
    // Only the first caller that finds no stored result posts the check. Later callers in this
    // process get kOpenglNotChecked until the background run has written a value.
    if (g_check_posted) return kOpenglNotChecked;
    g_check_posted = true;
    // The hook is copied under the lock and run outside it, so a test's hook can block without
    // holding g_check_mu.
    hook = g_check_hook;
  }
  OpenglCheckPlace place{env_key, MultiInst::GetInstance().GetComponentVersionPath(kComponentEmulator, false)};
  // Runs once per process in the background. It takes the places now: the product's set-up may
  // change on this thread while it runs.
  base::ProbeRunner().Post([place = std::move(place), hook = std::move(hook)] {
    if (hook) hook();
    RunOpenglDemoCheck(place);
  });
  return kOpenglNotChecked;
}

int32_t RunOpenglDemoCheck() { return RunOpenglDemoCheck(CurrentOpenglCheckPlace()); }

int32_t RunOpenglDemoCheck(const OpenglCheckPlace& place) {
  // A stored 0 counts as passed and skips the run; an absent value reads as 1, so the program
  // runs.
  if (ReadDemoResult(place.env_key, 1) == 0) return 0;
  const std::wstring& folder = place.engine_folder;
  std::wstring program = platform::machine::winpath::Join(folder, L"opengl_checker.exe");
  // With no folder or no program this returns 0 and writes nothing, so the stored value stays
  // unset.
  if (folder.empty() || !platform::files::Exists(program)) return 0;
  platform::process::StartOptions options;
  options.working_dir = folder;
  auto started = platform::process::StartProcessArgv(program, {}, options);
  uint32_t result;
  // A failed start stores the start error code as the result; otherwise the process's exit code
  // from Wait is stored.
  if (!started.process) result = started.error;
  else result = started.process->Wait(std::nullopt);
  base::RegWriteQword(base::kHkeyLocalMachine, place.env_key, L"OpenglDemoResult",
                      static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(result))));
  return static_cast<int32_t>(result);
}

void SetOpenglCheckHookForTesting(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(g_check_mu);
  g_check_hook = std::move(hook);
}

void ResetOpenglDemoCheckForTesting() {
  std::lock_guard<std::mutex> lock(g_check_mu);
  // Only the posted flag is cleared; an installed hook stays in place.
  g_check_posted = false;
}
