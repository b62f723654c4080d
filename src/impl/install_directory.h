// The install, data and component directories and the install-disk choice.
//
// The configuration (src/global_config.h) sits below the disk facts and the backend requests,
// so these operations take the option values they read and the session they fill as arguments;
// InstallDirectoryHooks plugs InitDefaultDirectory into GlobalConfig::Init.
//
// The space the app needs comes from the app-information request. At start-up (no window yet)
// InitDefaultDirectory asks for it on the calling thread, unless the SDK product or an install
// folder is given (the disk scan then chooses the drive, and start-up never waits for the
// backend); later refreshes (the window's disk timer) never wait for the network: each starts a
// background request (a tracked job holding the session it fills) when none runs and the
// information is still missing, and uses the requirement known so far.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/common/sysinfo/disk_info.h"
#include "src/install_session.h"

struct InstallerOptions;

inline constexpr uint64_t kDefaultRequiredDiskSpace = InstallSession::kDefaultRequiredDiskSpace;  // 20 GiB

// "/" -> "\", lexical normalisation, no trailing "\", and "X:" -> "X:\".
std::wstring NormalizeFolderPath(std::wstring_view path);
// Drive letter with ":" and a separator, or a root name (UNC); exists, or can be created now.
bool IsUsableFolder(const std::wstring& path);
// The normalised option when it is usable, else the fallback.
std::wstring ChooseFolder(const std::wstring& option, const std::wstring& fallback);
// "apps" -> first element -> "ext_info" (JSON text) -> "disk_space_required"; 20 GiB otherwise.
uint64_t ParseRequiredDiskSpace(const std::string& app_information);
// "[Root:C:/][Total:..][Free:..][System:Y][SSD:N][USB:N][Enough:Y] | ..."
std::string DiskInfoListText(const std::vector<base::DiskInfo>& disks);

// Fills the session's three directories from the options (the configuration's start-up).
void InitDefaultDirectory(const InstallerOptions& options, InstallSession& session);
// Refreshes the disk list. When the session has no app information yet, asks the backend for
// the app's in the background.
void RefreshDiskInfo(const std::string& app_id, const std::shared_ptr<InstallSession>& session);
// The disk list of the last refresh, sorted.
std::vector<base::DiskInfo> GetDiskInfoList();
// The chosen drive letter and the letter the disk scan recommends for the install-directory
// option (empty: the scan alone decides); reports the choice.
std::pair<wchar_t, wchar_t> GetSuitableDisk(const std::wstring& install_directory_option);

// Sets GlobalConfig::Hooks().init_default_directory.
void InstallDirectoryHooks();

// Tests: replace the app-information request (nullptr restores the backend request), and wait
// up to `deadline` for a background request to end (true when none runs).
void SetAppInfoRequestForTesting(std::function<std::optional<std::string>(const std::string& app_id)> request);
bool WaitForAppInfoRequestForTesting(std::chrono::milliseconds deadline = std::chrono::seconds(60));
