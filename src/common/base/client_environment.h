// The description of the installed client and the machine that the client-update,
// app-information and app-detail requests carry (their JSON member names are the field names).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct ClientEnvironment {
  std::int32_t client_type = -1;
  std::int32_t oem_type = 0;
  std::int32_t cpu_core_number = 0;
  std::int32_t physical_memory = 0;
  std::int32_t is_auto_pre_download = 0;
  std::int32_t is_open_market = 0;
  std::int32_t vt_state = -2;
  std::int32_t hyperv_state = -2;
  std::string wendle_version;
  std::string cobblet_version;
  std::string architecture;
  std::string architecture_machine;
  std::string cpu_vendor;
  std::string cpu_model;
  std::string graphics_model;
  std::string graphics_vendor;
  std::string guid;
  std::string image_version;
  std::string locale;
  std::string login_openid;
  std::string login_type;
  std::string main_version;
  std::string media_channel;
  std::string mirel;
  std::string region;
  std::string system_version;
  std::uint64_t max_disk_size = 0;
  std::uint64_t kivo_install_time = 0;
  std::uint64_t kivo_open_time = 0;
  std::int32_t is_support_hyperv = 1;
};

// Machine facts owned by the detection layer, which installs them at start-up (before the first
// GetClientEnvironment). Unset sources give the record's defaults; the guid defaults to the
// installer's device identifier.
struct ClientEnvironmentSources {
  std::function<std::uint64_t()> largest_drive_free_bytes;
  std::function<void(std::string* vendor, std::string* renderer)> graphics;  // waits for the OpenGL facts
  std::function<std::string()> channel_guid;
  std::function<std::string()> channel_mirel_id;
  std::function<bool()> store_running;  // default: a process named Playnook.exe runs
};
void SetClientEnvironmentSources(ClientEnvironmentSources sources);
// Forgets the part built once per process, so the next call builds it again (tests).
void ResetClientEnvironmentForTesting();

// A fresh record: the machine facts computed once per process, the rest read on every call.
ClientEnvironment GetClientEnvironment();
// The once-per-process part (called by GetClientEnvironment only).
ClientEnvironment BuildStaticClientEnvironment();

// Creation time of the install folder in seconds since 1970 (UTC); 0 when it has none.
std::uint64_t GetInstallFolderCreationTime();
