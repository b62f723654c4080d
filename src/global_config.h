// The installer's single configuration object: the install-source record, the command-line
// options, the flag word, the directories and disk list, the experiment id, the install-source
// text and the process exit code.
//
// Threads: Init runs on the main thread before any other installer thread exists; the option
// values and the record are final after it (the front end may still change the record before
// it starts the install-task thread). Everything written later by one thread and read by
// another is an atomic or sits behind an accessor that takes the configuration's locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/cmdline/option_parser.h"
#include "src/install_config.h"

// Flag-word bits.
inline constexpr std::uint32_t kFlagRequestEnvTest = 1u << 0;     // check-environment
inline constexpr std::uint32_t kFlagRelateEngine = 1u << 1;       // install-product-type: engine only
inline constexpr std::uint32_t kFlagShowProgress = 1u << 2;       // app-install-mode 1
inline constexpr std::uint32_t kFlagCancelInstallOnQuit = 1u << 3;  // only from ctrl_code

struct CarouselImage {
  bool downloaded = false;
  std::string url;
  std::wstring local_path;
};

// The pieces other modules plug in; each one unset means "skip".
struct GlobalConfigHooks {
  // The backend's install source for a source id; an empty text when it has none.
  std::function<std::string(const std::string& source_id)> request_install_source;

  // The auto-continue task: its count and installer_param, or nothing when there is none.
  struct ContinueTask {
    int count = 0;
    std::string installer_param;
  };
  std::function<std::optional<ContinueTask>()> read_continue_task;
  // Removes the task (and its Run value) after it was taken.
  std::function<void(const std::string& installer_param, int count)> remove_continue_task;
  // The auto-continue event: action, result, installer_param, count, extra code.
  std::function<void(int, int, const std::string&, int, int)> report_auto_continue;

  // Chooses the default install, data and component directories.
  std::function<void(class GlobalConfig&)> init_default_directory;
};

class GlobalConfig {
 public:
  // Registers the 31 options and parses `argv` (program first). Bad options are skipped.
  explicit GlobalConfig(const std::vector<std::wstring>& argv);
  GlobalConfig(const GlobalConfig&) = delete;
  GlobalConfig& operator=(const GlobalConfig&) = delete;

  // The process-wide configuration, built from the process's own command line on first use.
  static GlobalConfig& Get();

  // Process-wide hooks (set before Init). Tests may pass their own to one object.
  static GlobalConfigHooks& Hooks();
  void SetHooksForTesting(GlobalConfigHooks hooks) { hooks_ = std::move(hooks); }

  // Install source, command line, directories, rid; writes ChannelId and InstallSource when
  // the store is not installed. Always true.
  bool Init();
  void ParseCmd();
  bool InitInstallConfig();
  void ReadInstallConfig();

  // Store state, computed once per object.
  bool IsStoreInstalled();
  bool IsStoreFullyInstalled();
  bool IsStoreInstalledNotFully();

  bool IsAppInstall() const;
  bool IsSdkSource() const;

  std::string GetExpId() const;
  void SetExpId(std::string exp_id);

  // The installer's own file version ("1.0.0.0" when unavailable).
  static std::string GetInstallerVersion();

  // --- The record and the option values (final after Init) ---
  InstallConfig install_config;
  int continue_count = 0;
  int from = 0;
  platform::cmdline::OptionParser option_parser;
  bool full_install = false;
  bool disable_self_update = false;
  bool show_install_tips = false;
  bool use_outer_resource = false;
  std::uint64_t parent_installer_window = 0;
  std::optional<int> window_top;
  std::optional<int> window_left;
  std::wstring install_directory_option;
  std::wstring download_directory_option;
  std::string sdk_product;
  int install_ui = 0;
  int engine_type = 0;
  int install_action = 0;
  int install_by_sdk = 0;
  std::string rid;
  int report_disk_strategy = -1;
  std::string window_config;

  // --- Written while other threads run ---
  std::atomic<std::uint32_t> flags{0};
  std::atomic<int> exit_code{0};
  std::atomic<bool> authorize_selected{false};
  std::atomic<bool> options_chosen{false};
  std::atomic<bool> store_launched{false};
  std::atomic<bool> app_detail_wanted{false};
  std::atomic<std::int64_t> install_start_time{0};  // monotonic nanoseconds
  std::atomic<std::uint64_t> required_disk_space{21474836480ull};  // 20 GiB

  bool HasFlag(std::uint32_t bit) const { return (flags.load() & bit) != 0; }

  std::string GetComponentInWork() const;
  void SetComponentInWork(std::string name);

  std::wstring GetComponentDirectory() const;
  void SetComponentDirectory(std::wstring dir);
  std::wstring GetInstallDirectory() const;
  void SetInstallDirectory(std::wstring dir);
  std::wstring GetDataDirectory() const;
  void SetDataDirectory(std::wstring dir);

  std::string GetAppInformation() const;
  void SetAppInformation(std::string text);

  std::vector<CarouselImage> GetCarouselImages() const;
  // Marks one picture as downloaded to `local_path`; false when the index is out of range.
  bool SetCarouselImageDownloaded(std::size_t index, std::wstring local_path);

  // The install-source text (after the merge) and its copy.
  std::string GetInstallSourceText() const;
  std::string GetInstallSourceCopy() const;

 private:
  friend class GlobalConfigTestPeer;
  void SetInstallSource(std::string text);  // text and copy

  GlobalConfigHooks& hooks() { return hooks_ ? *hooks_ : Hooks(); }

  std::optional<GlobalConfigHooks> hooks_;

  mutable std::mutex mutex_;  // the experiment id
  std::string exp_id_;

  mutable std::mutex fields_mutex_;  // the strings and lists below
  std::string component_in_work_;
  std::wstring component_directory_;
  std::wstring install_directory_;
  std::wstring data_directory_;
  std::string app_information_;
  std::vector<CarouselImage> carousel_images_;
  std::string install_source_text_;
  std::string install_source_copy_;

  std::once_flag installed_once_, fully_once_, not_fully_once_;
  bool installed_ = false, fully_ = false, not_fully_ = false;
};
