// The install session: the state that the front end, the install workers, the hand-off and the
// disk refresh change while other threads run (exit code, chosen directories, experiment id,
// the main version of the component list, the component in work, the carousel pictures, the
// disk needs, the user's choices). Every member is an atomic or sits behind the session's locks;
// readers get copies, never references into it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The app the window takes over while the run goes on (installer parameters while it is hidden,
// the app's details from the backend); an unset member leaves the install source's value.
struct AppOverride {
  std::optional<std::string> app_id;
  std::optional<std::string> display_name;
  std::optional<int> app_type;
  std::optional<std::string> client_pseudo_protocol;
};

struct CarouselImage {
  bool downloaded = false;
  std::string url;
  std::wstring local_path;
};

class InstallSession {
 public:
  // 20 GiB until the app's information says otherwise.
  static constexpr std::uint64_t kDefaultRequiredDiskSpace = 21474836480ull;

  std::atomic<int> exit_code{0};  // an InstErrorCode
  std::atomic<bool> authorize_selected{false};
  std::atomic<bool> options_chosen{false};
  std::atomic<bool> store_launched{false};
  std::atomic<std::int64_t> install_start_time{0};  // monotonic nanoseconds
  std::atomic<std::uint64_t> required_disk_space{kDefaultRequiredDiskSpace};
  // The custom card's option boxes at the install's start (1 or 0); -1 until the user started
  // an install from the window, when the install source's values hold.
  std::atomic<int> desktop_link_choice{-1};
  std::atomic<int> start_menu_link_choice{-1};
  std::atomic<int> auto_start_choice{-1};

  // Guarded by the configuration mutex (written by the component selection, read by reports).
  std::string GetExpId() const;
  void SetExpId(std::string exp_id);

  // The engine main version the install registers: the install source's (or the installed
  // product's) until the component list's answer replaces it.
  std::string GetMainVersion() const;
  void SetMainVersion(std::string version);

  std::string GetComponentInWork() const;
  void SetComponentInWork(std::string name);

  std::wstring GetComponentDirectory() const;
  void SetComponentDirectory(std::wstring dir);
  std::wstring GetInstallDirectory() const;
  void SetInstallDirectory(std::wstring dir);
  std::wstring GetDataDirectory() const;
  void SetDataDirectory(std::wstring dir);
  // The root ("C:/") of the disk list's first entry when start-up chose the drive from the list;
  // empty otherwise. Later refreshes sort the list again but leave it.
  std::wstring GetRecommendedDriveRoot() const;
  void SetRecommendedDriveRoot(std::wstring root);

  std::string GetAppInformation() const;
  void SetAppInformation(std::string text);

  AppOverride GetAppOverride() const;
  void SetAppId(std::string app_id);
  void SetAppDetail(std::string display_name, int app_type);
  // Drops the name and type set with SetAppDetail: the install source's hold again.
  void ClearAppDetail();
  void SetClientPseudoProtocol(std::string protocol);

  std::vector<CarouselImage> GetCarouselImages() const;
  // One picture per URL, not downloaded, after those already listed.
  void AddCarouselImages(const std::vector<std::string>& urls);
  // Marks one picture as downloaded to `local_path`; false when the index is out of range.
  bool SetCarouselImageDownloaded(std::size_t index, std::wstring local_path);

  // Back to a fresh session (tests: one process runs many installs).
  void ResetForTesting();

 private:
  mutable std::mutex exp_id_mutex_;
  std::string exp_id_;

  mutable std::mutex mutex_;  // everything below
  std::string main_version_;
  std::string component_in_work_;
  std::wstring component_directory_;
  std::wstring install_directory_;
  std::wstring data_directory_;
  std::wstring recommended_drive_root_;
  std::string app_information_;
  AppOverride app_override_;
  std::vector<CarouselImage> carousel_images_;
};
