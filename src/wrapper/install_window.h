// The installer's window front end: the skinned 664x480 window "cobblet_install" with its start,
// custom-install and installing cards. Exec creates it on the UI thread (the thread that started
// the window kit) and runs its modal loop; the worker and the message handlers reach it only by
// posted messages (1040-1044), whose payloads the UI thread frees after handling them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/common/sysinfo/disk_info.h"
#include "src/tool/check_environment.h"
#include "src/wrapper/install_ui.h"
#include "src/wrapper/window_jobs.h"

inline constexpr char kCardStart[] = "install_start_card";
inline constexpr char kCardCustom[] = "custom_install_card";
inline constexpr char kCardInstalling[] = "installing_card";
inline constexpr char kCardComplete[] = "install_complete_card";

// The app's details as the backend gave them, for the window's app id at the request (its icon
// follows apart, from `icon`).
struct FetchedAppDetail {
  std::string app_name;
  int game_type = 0;
  std::string icon;
};

class InstallWindow : public InstallUI {
 public:
  static constexpr unsigned kCarouselTimerId = 1;
  static constexpr unsigned kCarouselPeriodMs = 5000;
  static constexpr unsigned kDiskSpaceTimerId = 2;
  static constexpr unsigned kDiskSpacePeriodMs = 3000;
  // The pause between a child installer's close request and the stop.
  static constexpr unsigned kChildCloseTimerId = 3;

  // A window front end with the message handlers registered and the feedback-group fetch
  // started (`fetch` replaces the backend's in tests).
  static std::shared_ptr<InstallWindow> Create(std::function<FeedbackGroupInfo()> fetch = nullptr);
  InstallWindow();
  ~InstallWindow() override;

  // ---- the window kit ----
  std::string GetWindowClassName() const override { return "cobblet_install"; }
  std::string GetSkinFile() const override { return "cobblet_install_ui.xml"; }
  void InitWindow() override;
  void OnFirstPaint() override;
  bool HandleCustomMessage(unsigned msg, ui::Payload& payload) override;

  // ---- the front end ----
  void Exec() override;
  void NotifyInstallCtrl(const InstallCtrlInfo& info) override;
  void NotifyAppInstallCtrl(const AppInstallCtrlInfo& info) override;
  void NotifyInstallerParams(const InstallerParams& params) override;
  void OnInstallCtrl(const InstallCtrlInfo& info) override;
  void OnAppInstallCtrl(const AppInstallCtrlInfo& info) override;
  void OnInstallerParamsChange(const InstallerParams& params) override;
  // The window's handle once the window exists; any thread.
  NotifyWindow GetNotifyWindow() override;

  // ---- window operations ----
  void OnNotify(ui::Notification& n) override;
  void OnAuthorizeChanged() override;
  void UpdateMainButton(bool enable) override;
  void UpdateMainButtonForSpace(bool enable) override;
  void SwitchCard(std::string_view from, std::string_view to, bool install_mode_one);
  void ShowStartUI();
  void SetMainButtonEnabled(bool enable);
  void HandOffAndStop();
  void OnClickInstall();
  void InstallComplete();
  // The store's device-check results (codes 9 to 12); true when the result is to be ignored:
  // only the first result of a requested check counts.
  bool HandleCheckEnvironmentResult(int code);
  void OnCheckEnvironmentFailed(const InstallCtrlInfo& info);
  void Stop() override;
  void OnChildInstallerNotifyWindowClose();
  void UpdateAppArea(std::string_view card);
  void ResetCarouselImage();
  void ShowCarouselImage(int index);
  // The custom card: its disk facts (filled once, refreshed by timer 2 and after a new
  // directory) and the folder picker of browse_btn.
  void FillCustomCardDiskFacts();
  // Asks the drives on a runner; the labels follow when the answer is back (UI thread).
  void RefreshDiskSpace();
  void OnClickButtonBrowse();
  std::wstring BuildFreeSpaceText(const std::wstring& directory);
  bool space_enough() const { return space_enough_; }

  // The install-mode-1 run or a continued install starts at once; the environment-check
  // thread and the device check belong to the app install of a later step.
  bool install_mode_one() const { return install_mode_one_; }
  int carousel_index() const { return carousel_index_; }

  // How long the 1044 handler waits before it stops (tests shorten it).
  static constexpr std::chrono::milliseconds kChildCloseDelay{1000};
  // How long the end of Exec waits for the window's jobs, all together.
  static constexpr std::chrono::milliseconds kJobsWait{2000};
  static void SetChildCloseDelayForTesting(std::chrono::milliseconds delay);
  // The bound of the app icon's download as a whole.
  static constexpr std::chrono::milliseconds kAppIconTimeout{30000};
  static void SetAppIconTimeoutForTesting(std::chrono::milliseconds timeout);
  // The store watcher's pause (two of 5 s first, then 5 s between looks); tests shorten it.
  static void SetStoreWatchSleepForTesting(std::function<void(std::chrono::nanoseconds)> sleep);
  bool environment_check_running() const;
  const std::wstring& app_logo_path() const { return app_logo_path_; }

 private:
  void BindControls();
  void InitAppLogo();
  void FillInstallOptions();
  void OnClickStartMenuOption();
  void OnClickDesktopLinkOption();
  void OnClickAutoStartOption();
  // The app's name and icon from the backend: the details by a window job, then the icon by a job
  // of its own that the details' answer starts; shown when the window gets the replies.
  // `from_params`: asked for by installer parameters (the logo then replaces an outer one). A new
  // request ends the earlier one and its icon download at once, and replaces one not started
  // yet. False when no fetch was started.
  bool FetchAppDetail(bool from_params);
  // `ask`: the request's number; the answer of one that is no longer the latest is only counted.
  void OnAppDetailFetched(const std::string& app_id, const std::optional<FetchedAppDetail>& detail,
                          bool from_params, std::uint64_t ask);
  // `start_part`: also what the window took from the configuration at its start (title, action word).
  void TakeAppDetail(const std::string& app_id, const std::optional<FetchedAppDetail>& detail, bool from_params,
                     bool start_part);
  void FetchAppIcon(const std::string& app_id, const std::string& url, bool from_params);
  // `logo_path`: the downloaded icon, empty when it could not be fetched.
  void OnAppLogoFetched(const std::string& app_id, const std::wstring& logo_path, bool from_params,
                        std::uint64_t ask);
  void ShowAppLogo();
  // Installer parameters named another app: nothing of the earlier one's details stays (name,
  // type, icon); until the new app's arrive, readers see the configured values and the window
  // the name it started with and the store's image.
  void ForgetAppDetail();
  void StartDeviceCheck();
  void OnCheckEnvironmentPassed();
  void OnCheckEnvironmentCancelled();
  // Waits on a runner thread for the store's process to end, then the UI thread moves the
  // window to its completion card.
  void WatchStoreProcessExit();
  void ShowFreeSpace(const std::wstring& directory);
  void OnDiskSpaceRefreshed();
  // Decodes the window's pictures beside the UI thread so that no paint decodes them: the start
  // card's from the window's creation on, the other cards' once the first frame is up (their
  // decoding would otherwise take the processor from the first paint).
  void PreloadPictures(bool start_card);
  void ShowDiskKind(const std::wstring& directory);

  // Controls of the window beyond the base's.
  ui::Button* mini_btn_ = nullptr;
  ui::Control* display_card_ = nullptr;
  ui::Control* main_display_card_ = nullptr;
  ui::Control* main_logo_card_ = nullptr;
  ui::Control* app_logo_card_ = nullptr;
  ui::Label* app_label_ = nullptr;
  ui::Label* app_install_name_label_ = nullptr;
  ui::Label* app_install_tips_label_ = nullptr;
  ui::Control* installing_display_card_ = nullptr;
  int carousel_index_ = 0;
  ui::Button* carousel_btn_[4] = {};
  ui::Button* expand_btn_ = nullptr;
  ui::Button* expand_label_ = nullptr;
  ui::Control* custom_install_card_ = nullptr;
  ui::Control* options_panel_ = nullptr;
  ui::Control* browse_label_ = nullptr;
  ui::Control* browse_layout_ = nullptr;
  ui::Edit* install_path_edit_ = nullptr;
  ui::Label* need_space_label_ = nullptr;
  ui::Label* left_space_label_ = nullptr;
  ui::Control* space_info_layout_ = nullptr;
  ui::Label* disk_label_ = nullptr;
  ui::Button* browse_btn_ = nullptr;
  ui::Option* start_menu_option_ = nullptr;
  ui::Option* desktop_link_option_ = nullptr;
  ui::Option* auto_start_option_ = nullptr;
  ui::Button* feedback_icon_ = nullptr;
  ui::Button* feedback_label_ = nullptr;
  ui::Control* install_complete_card_ = nullptr;
  ui::Button* complete_btn_ = nullptr;

  std::wstring feedback_label_text_;
  bool legacy_ = true;
  bool space_enough_ = true;
  std::wstring install_path_;
  std::wstring app_name_;
  std::wstring app_logo_path_;
  bool outer_logo_used_ = false;
  std::weak_ptr<InstallWindow> self_;
  // The picture preload, the disk list's refresh (one at a time), the app-detail fetch and the
  // icon download; asked to stop and waited for, with a deadline, when Exec ends.
  base::TrackedJobs<> jobs_;
  // The number of the latest detail request and of the latest icon download (UI thread writes,
  // jobs read): a job whose number is no longer the latest ends its transfer.
  std::shared_ptr<std::atomic<std::uint64_t>> detail_ask_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> icon_ask_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  // At most one detail job and one icon job queued: a newer request replaces one not started.
  base::NewestJob detail_job_;
  base::NewestJob icon_job_;
  // The window-start request's part (title, action word) not done yet: the answer of the latest
  // request does it (a later request may have ended the window-start one).
  bool start_detail_owed_ = false;
  bool disk_refresh_pending_ = false;
  // The install button's action waits for the app's details (once).
  bool install_waits_for_app_detail_ = false;

  // The store's device check: at most one thread; the UI thread starts it, any thread stops it.
  mutable std::mutex env_check_mutex_;
  std::shared_ptr<EnvironmentCheck> env_check_;
  bool env_result_handled_ = false;
};

// The disk record of a directory: the disk list's entry of its drive, else facts of the path itself.
base::DiskInfo GetDirectoryDiskInfo(const std::wstring& directory);
// "%.2f %s" of a byte count in B, KB, MB, GB or TB.
std::wstring FormatDiskSize(std::uint64_t bytes);
// True unless the installed product's main version is below 3.0.91.0.
bool IsInstalledMainVersionSupported();
// The display name of a component type ("" outside 0 to 12).
std::wstring ComponentDisplayName(int type);
// The data directory of an install directory: its parent joined with "PlaynookData".
std::wstring DataDirectoryFor(const std::wstring& install_directory);
// A name that stays one folder below its parent: letters, digits, '.', '_' and '-', not "." or "..".
bool IsPlainFolderName(const std::string& name);
// <temp>\installer_res\<dir>\<file>.
std::wstring GetInstallerResPath(const std::string& dir, const std::string& file);
// One main-button image: the outer app image, the skin's app image, or the default.
std::wstring SelectMainButtonImage(const std::wstring& app_image, const std::wstring& default_image);
