/*
 * Implements the session's locked accessors: each getter copies its field under a lock and each
 * setter moves the new value in under the same lock, so no caller ever holds a reference into the
 * session. The experiment id has its own mutex, and every other string, the app override and the
 * carousel list share mutex_. Each call sees one field, or one whole override, consistently, but
 * two separate calls may see different states. In this file only ResetForTesting touches the
 * atomics.
 */
#include "src/install_session.h"

#include <utility>

namespace {

// A copy of `field` taken under `mutex`.
template <typename T>
T Read(std::mutex& mutex, const T& field) {
  // The lock is held only for the copy: the returned value is built before the guard's destructor
  // releases the mutex.
  std::lock_guard<std::mutex> lock(mutex);
  return field;
}

// The value arrives by value and is moved in under the lock, so callers that std::move their
// argument pay no copy. The old contents are destroyed while the lock is still held.
template <typename T>
void Write(std::mutex& mutex, T& field, T value) {
  std::lock_guard<std::mutex> lock(mutex);
  field = std::move(value);
}

}  // namespace

// This uses exp_id_mutex_ rather than mutex_, so reading or writing the experiment id never waits
// on writers of the other fields.
std::string InstallSession::GetExpId() const { return Read(exp_id_mutex_, exp_id_); }
void InstallSession::SetExpId(std::string exp_id) { Write(exp_id_mutex_, exp_id_, std::move(exp_id)); }

std::string InstallSession::GetMainVersion() const { return Read(mutex_, main_version_); }
void InstallSession::SetMainVersion(std::string version) { Write(mutex_, main_version_, std::move(version)); }

std::string InstallSession::GetComponentInWork() const { return Read(mutex_, component_in_work_); }
void InstallSession::SetComponentInWork(std::string name) { Write(mutex_, component_in_work_, std::move(name)); }

std::wstring InstallSession::GetComponentDirectory() const { return Read(mutex_, component_directory_); }
void InstallSession::SetComponentDirectory(std::wstring dir) { Write(mutex_, component_directory_, std::move(dir)); }

std::wstring InstallSession::GetInstallDirectory() const { return Read(mutex_, install_directory_); }
void InstallSession::SetInstallDirectory(std::wstring dir) { Write(mutex_, install_directory_, std::move(dir)); }

std::wstring InstallSession::GetDataDirectory() const { return Read(mutex_, data_directory_); }
void InstallSession::SetDataDirectory(std::wstring dir) { Write(mutex_, data_directory_, std::move(dir)); }

std::wstring InstallSession::GetRecommendedDriveRoot() const { return Read(mutex_, recommended_drive_root_); }
void InstallSession::SetRecommendedDriveRoot(std::wstring root) {
  Write(mutex_, recommended_drive_root_, std::move(root));
}

std::string InstallSession::GetAppInformation() const { return Read(mutex_, app_information_); }
void InstallSession::SetAppInformation(std::string text) { Write(mutex_, app_information_, std::move(text)); }

// The whole override is copied in one locked step, so its four optionals are seen together as the
// last writer left them.
AppOverride InstallSession::GetAppOverride() const { return Read(mutex_, app_override_); }

// Each override setter changes only its own members; the others keep whatever earlier calls set.
void InstallSession::SetAppId(std::string app_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  app_override_.app_id = std::move(app_id);
}

// The name and the type are written under one lock, so GetAppOverride returns both new values or
// neither.
void InstallSession::SetAppDetail(std::string display_name, int app_type) {
  std::lock_guard<std::mutex> lock(mutex_);
  app_override_.display_name = std::move(display_name);
  app_override_.app_type = app_type;
}

// The members go back to nullopt rather than to empty values; app_id and client_pseudo_protocol
// are left untouched.
void InstallSession::ClearAppDetail() {
  std::lock_guard<std::mutex> lock(mutex_);
  app_override_.display_name.reset();
  app_override_.app_type.reset();
}

void InstallSession::SetClientPseudoProtocol(std::string protocol) {
  std::lock_guard<std::mutex> lock(mutex_);
  app_override_.client_pseudo_protocol = std::move(protocol);
}

std::vector<CarouselImage> InstallSession::GetCarouselImages() const { return Read(mutex_, carousel_images_); }

// This only appends, so indexes of pictures already listed stay valid for
// SetCarouselImageDownloaded. A repeated URL becomes a second entry, and an empty vector changes
// nothing.
void InstallSession::AddCarouselImages(const std::vector<std::string>& urls) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& url : urls) carousel_images_.push_back(CarouselImage{false, url, {}});
}

// The index is checked under the same lock as the write, so a concurrent append cannot move the
// list between check and write. With three pictures, index 3 returns false and nothing changes.
bool InstallSession::SetCarouselImageDownloaded(std::size_t index, std::wstring local_path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index >= carousel_images_.size()) return false;
  carousel_images_[index].downloaded = true;
  carousel_images_[index].local_path = std::move(local_path);
  return true;
}

// The atomics are reset first, without a lock. The experiment id then goes through SetExpId, so
// exp_id_mutex_ is taken on its own and never while mutex_ is held.
void InstallSession::ResetForTesting() {
  exit_code = 0;
  authorize_selected = false;
  options_chosen = false;
  store_launched = false;
  install_start_time = 0;
  required_disk_space = kDefaultRequiredDiskSpace;
  desktop_link_choice = -1;
  start_menu_link_choice = -1;
  auto_start_choice = -1;
  SetExpId({});
  // Every mutex_-guarded field is cleared under this one lock; assigning {} to app_override_
  // unsets all four of its optionals.
  std::lock_guard<std::mutex> lock(mutex_);
  main_version_.clear();
  component_in_work_.clear();
  component_directory_.clear();
  install_directory_.clear();
  data_directory_.clear();
  recommended_drive_root_.clear();
  app_information_.clear();
  app_override_ = {};
  carousel_images_.clear();
}
