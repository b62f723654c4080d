// Where the product lives: its registry keys, install and component folders, app-data and
// temporary folders, the data root, and the product-wide registry values. No other code builds
// these paths.
//
// One process-wide object, initialised once at start-up with the product name. In net-bar mode
// (HKLM Netbar non-zero) the product key and the app-data folder carry "_" and the MD5 of the
// install root, so several copies can live side by side.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Kinds of product component (also the type of a downloadable component). Other numbers are
// valid values too: they have no names.
enum ComponentType : std::int32_t {
  kComponentMain = 0,
  kComponentEmulator = 1,
  kComponentBox = 2,
  kComponentImage = 3,
  kComponentZelqRuntime = 4,
  kComponentQuorrin = 5,
  kComponentYalkApplet = 6,
  kComponentHybridCloudRuntime = 7,
  kComponentVuskEngine = 12,
  kComponentKnowledgebase = 13,
  kComponentQirvano = 201,
};

// Sub-folders of the app-data folder.
enum class AppDataFolder : std::int32_t {
  kParent = 0,  // ".."
  kSelf = 1,    // the folder itself, with a trailing backslash
  kApps = 2,
  kConfig = 3,
  kDb = 4,
  kOfflinePage = 5,
  kWebEngineCache = 6,
  kZelq = 7,
  kResources = 8,
  kContextMenu = 9,
  kCef = 10,
  kVm = 11,
  kAmsCache = 12,
};

// Sub-folders of <temp>\Morvane\Playnook.
enum class TempFolder : std::int32_t {
  kRoot = 0,  // the folder itself, with a trailing backslash
  kTips = 1,
  kInstallResources = 2,
  kModeMaps = 3,
  kCache = 4,
  kBootAnimation = 5,
  kCaton = 6,
  kCrash = 7,
  kVm = 8,
};

class MultiInst {
 public:
  static MultiInst& GetInstance();

  // Once; later calls do nothing. Reads Netbar and InstallPath; writes and creates nothing.
  void Init(std::wstring_view product_name);
  bool initialised() const { return initialised_; }

  const std::wstring& product_key() const { return product_key_; }
  const std::wstring& product_name() const { return product_name_; }
  const std::wstring& box_key() const { return box_key_; }
  const std::wstring& app_data_folder() const { return app_data_folder_; }
  const std::wstring& box_folder() const { return box_folder_; }

  // Keys.
  std::wstring GetRegistryKey(ComponentType type) const;
  std::wstring GetEnvRegistryKey() const;
  std::wstring GetSettingsRegistryKey() const;

  // Folders. With create, a missing folder is made with all its parents (errors ignored).
  std::wstring GetInstallPath(bool create) const;
  bool SetInstallPath(std::wstring_view path);
  std::wstring GetComponentPath(ComponentType type, bool create) const;
  std::wstring GetComponentVersionPath(ComponentType type, bool create) const;
  std::wstring GetAppDataSubPath(AppDataFolder kind, bool create) const;
  std::wstring GetTempSubPath(TempFolder kind) const;  // always created
  std::wstring GetMakerTempPath(bool create) const;
  std::wstring GetDataRootPath(bool create) const;
  std::wstring GetDataAppPath() const;
  // -1 when no engine disk image exists; else bit 0 system.vhd, bit 1 data.vhd.
  int GetVmDiskImageState() const;
  int GetVmDiskImagePaths() const { return GetVmDiskImageState(); }

  // Versions ("1.0.0.0" stands for none).
  std::wstring GetMainVersion() const;
  bool SetMainVersion(std::wstring_view version);
  std::wstring GetComponentRegVersion(ComponentType type) const;
  std::wstring GetComponentVersion(ComponentType type) const;
  bool CheckEngineInstalled() const;
  static bool AllFilesExist(std::wstring_view folder, const std::vector<std::wstring>& names);

  // Product-wide values.
  std::int32_t GetChannelId() const;
  std::int32_t GetClientType() const;
  bool SetClientType(std::int32_t type);
  bool IsApiDebugMode() const;
  bool SetExperimentId(std::string_view utf8);
  std::string GetMsSdkDownRet() const;
  std::string GetEnvString(std::wstring_view value_name) const;
  std::string GetVmDiskSetting(int kind) const;
  std::uint64_t GetAppStoreLaunchTime() const;
  std::optional<std::uint32_t> GetSupplyId() const;

  // The install root of an executable path in net-bar mode (exposed for tests).
  static std::wstring InstallRootOfExe(std::wstring_view exe_path);
  // "_" suffix of net-bar mode: upper-case MD5 of the lower-cased root's UTF-16LE bytes.
  static std::wstring NetbarSuffix(std::wstring_view install_root);

  // Tests: forget everything, and take this executable path in the next Init.
  void ResetForTesting(std::wstring exe_path = L"");

 private:
  MultiInst() = default;
  std::wstring TempRoot() const;

  bool initialised_ = false;
  std::wstring product_key_;
  std::wstring product_name_;
  std::wstring box_key_;
  mutable std::mutex install_path_mu_;  // guards install_path_
  std::wstring install_path_;
  std::wstring app_data_folder_;
  std::wstring box_folder_;
  std::wstring exe_path_for_testing_;
};
