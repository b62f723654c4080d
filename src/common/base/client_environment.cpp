/*
 * Builds the client and machine description that requests carry. Fields that do not change while
 * the process runs are built once under a mutex and cached; the rest are read again on every
 * GetClientEnvironment call from MultiInst, system queries and settings. Injectable sources live
 * in a slot guarded by its own mutex. The cached part reads the sources only when it is first
 * built, so SetClientEnvironmentSources must come before the first GetClientEnvironment, or after
 * ResetClientEnvironmentForTesting, for its disk, graphics and guid to count.
 */
#include "src/common/base/client_environment.h"

#include <cctype>
#include <mutex>
#include <optional>

#include "platform/fileinfo/creation_time.h"
#include "platform/machine/machine.h"
#include "platform/text/text.h"
#include "src/common/base/device_id.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/process_util.h"
#include "src/common/base/setting_switch.h"
#include "src/common/base/system_info.h"

namespace {

// The mutex guards only copying the sources in and out, never calling them.
struct SourceSlot {
  std::mutex mu;
  ClientEnvironmentSources sources;
};

SourceSlot& Slot() {
  // Allocated and never destroyed, so calls made while static objects are torn down at exit still
  // find a live slot.
  static auto* slot = new SourceSlot;
  return *slot;
}

// Returns a copy, so the callbacks run after the lock is released and a callback may itself call
// SetClientEnvironmentSources without deadlocking.
ClientEnvironmentSources Sources() {
  std::lock_guard<std::mutex> lock(Slot().mu);
  return Slot().sources;
}

std::string Utf8(const std::wstring& s) { return platform::text::WideToUtf8(s); }

}  // namespace

void SetClientEnvironmentSources(ClientEnvironmentSources sources) {
  std::lock_guard<std::mutex> lock(Slot().mu);
  Slot().sources = std::move(sources);
}

// Reads the sources once; unset ones leave max_disk_size 0 and the graphics strings empty, and the
// guid falls back to the device identifier. Both architecture fields come from the same machine
// value.
ClientEnvironment BuildStaticClientEnvironment() {
  ClientEnvironment env;
  const base::SystemInfo& info = base::GetProcessSystemInfo();
  env.cpu_core_number = info.logical_processor_count;
  env.physical_memory = info.physical_memory_gb;
  env.architecture = info.architecture_machine;
  env.architecture_machine = info.architecture_machine;
  env.cpu_vendor = info.cpu_vendor_name;
  env.cpu_model = info.cpu_brand;
  env.system_version = info.os_version;
  env.locale = Utf8(base::GetUserLocaleName());
  const ClientEnvironmentSources sources = Sources();
  if (sources.largest_drive_free_bytes) env.max_disk_size = sources.largest_drive_free_bytes();
  if (sources.graphics) sources.graphics(&env.graphics_vendor, &env.graphics_model);
  env.guid = sources.channel_guid ? sources.channel_guid() : base::pral_guid::GetDeviceGuid();
  return env;
}

// Returns 0 when there is no install path, no native path, no readable creation time, or a time
// before 1970.
std::uint64_t GetInstallFolderCreationTime() {
  const std::wstring path = MultiInst::GetInstance().GetInstallPath(false);
  if (path.empty()) return 0;
  const auto native = platform::machine::ToNativePath(path);
  if (native.empty()) return 0;
  // The creation time is already UTC: no local-time round trip, so no daylight-saving hour lost.
  std::optional<std::int64_t> created = platform::fileinfo::FileCreationTime(native);
  if (!created || *created < 0) return 0;
  return static_cast<std::uint64_t>(*created);
}

namespace {

// The part that does not change while the process runs: built once, by the first caller, while
// the others wait for it.
struct StaticPart {
  std::mutex mu;
  std::optional<ClientEnvironment> env;
};

StaticPart& Static() {
  static auto* part = new StaticPart;
  return *part;
}

// The lock is held while building, so concurrent first callers wait and the build runs once. If
// the build throws, env stays empty and the next call tries again.
ClientEnvironment StaticClientEnvironment() {
  StaticPart& part = Static();
  std::lock_guard<std::mutex> lock(part.mu);
  if (!part.env) part.env = BuildStaticClientEnvironment();
  return *part.env;
}

}  // namespace

// The next GetClientEnvironment builds the static part again with whatever sources are installed
// then.
void ResetClientEnvironmentForTesting() {
  StaticPart& part = Static();
  std::lock_guard<std::mutex> lock(part.mu);
  part.env.reset();
}

// Starts from a copy of the cached part and overwrites the per-call fields, so changes to
// versions, channel or running processes show up on each call.
ClientEnvironment GetClientEnvironment() {
  ClientEnvironment env = StaticClientEnvironment();
  MultiInst& mi = MultiInst::GetInstance();
  env.wendle_version = Utf8(mi.GetComponentVersion(kComponentBox));
  env.cobblet_version = Utf8(mi.GetComponentVersion(kComponentEmulator));
  env.client_type = mi.GetClientType();
  env.oem_type = 0;
  env.hyperv_state = base::GetHyperVState();
  env.image_version = Utf8(mi.GetComponentVersion(kComponentImage));
  env.main_version = Utf8(mi.GetMainVersion());
  // The channel id is written as a decimal number.
  env.media_channel = std::to_string(static_cast<std::uint32_t>(mi.GetChannelId()));
  // Never Windows 7 here, so the driver probe branch is not taken.
  env.vt_state = base::IsVtEnabled();
  env.login_openid.clear();
  env.login_type.clear();
  const ClientEnvironmentSources sources = Sources();
  env.mirel = sources.channel_mirel_id ? sources.channel_mirel_id() : std::string();
  env.region = Utf8(base::GetUserCountryCode());
  // Uppercases byte by byte, for example "us" becomes "US". The unsigned char cast keeps bytes
  // above 127 valid input to toupper.
  for (char& c : env.region) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  env.is_auto_pre_download = static_cast<std::int32_t>(GetPreDownloadSwitch());
  // An installed store_running source replaces the process lookup, and any nonzero lookup result
  // counts as running.
  const bool store_running =
      sources.store_running ? sources.store_running() : base::IsProcessRunning(L"Playnook.exe") != 0;
  env.is_open_market = store_running ? 1 : 0;
  env.kivo_install_time = GetInstallFolderCreationTime();
  env.kivo_open_time = mi.GetAppStoreLaunchTime();
  return env;
}
