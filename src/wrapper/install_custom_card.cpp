// The custom-install card of the installer window: the drive's kind and free space against what
// the install needs (refreshed by timer 2: the drives are asked on a runner, the labels follow on
// the UI thread), and the folder picker that chooses the install directory.
#include <fmt/format.h>
#include <fmt/xchar.h>

#include <system_error>

#include "platform/files/file_info.h"
#include "platform/machine/machine.h"
#include "platform/machine/win_path.h"
#include "platform/text/text.h"
#include "platform/ui_kit/folder_picker.h"
#include "platform/ui_kit/kit.h"
#include "src/common/base/app_logger.h"
#include "src/events/card_events.h"
#include "src/global_config.h"
#include "src/impl/install_directory.h"
#include "src/wrapper/install_window.h"

namespace {

// Free-space label colours: the first when the drive is short of space, the second when it has
// enough.
constexpr std::uint32_t kShortOfSpaceColor = 0xFFFF3F3F;
constexpr std::uint32_t kSpaceColor = 0xFF97969A;
// The longest install directory the product's paths still fit below.
constexpr std::size_t kMaxInstallDirectory = 200;

// Why a picked folder cannot hold the product, or empty when it can.
std::string RefusePickedFolder(const std::wstring& folder) {
  // A replacement character means the name did not convert cleanly to text.
  if (folder.find(L'\uFFFD') != std::wstring::npos) return "its name is not valid text";
  for (wchar_t c : folder) {
    // Any UTF-16 surrogate unit is refused, so even well-formed characters outside the basic plane
    // reject the folder.
    if (c >= 0xD800 && c <= 0xDFFF) return "its name is not valid text";
  }
  // Walks the elements split on either separator. For "D:\a\..\b" the elements are "D:", "a", ".."
  // and "b", and the folder is refused at "..". start may equal the size after a trailing
  // separator and then checks an empty last element.
  std::size_t start = 0;
  while (start <= folder.size()) {
    const std::size_t end = folder.find_first_of(L"\\/", start);
    const std::wstring_view part =
        std::wstring_view(folder).substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (part == L"..") return "it holds a \"..\" element";
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  // 9 characters are kept for the separator and subfolder name that OnClickButtonBrowse appends. A
  // 191-character folder reaches exactly 200 and passes; 192 is refused.
  if (folder.size() + 9 > kMaxInstallDirectory) return "the path is too long";
  if (!IsUsableFolder(folder)) return "it is not a directory and cannot be created";
  return {};
}

}  // namespace

// Matches a disk by the first character only, the drive letter, so "D:\Games" takes the first
// listed disk whose root starts with 'D'. An empty directory compares against '\0', which no
// non-empty root starts with.
base::DiskInfo GetDirectoryDiskInfo(const std::wstring& directory) {
  if (directory.empty()) APP_LOG("install_directory empty!");
  const wchar_t first = directory.empty() ? L'\0' : directory[0];
  for (const base::DiskInfo& disk : GetDiskInfoList()) {
    if (!disk.root.empty() && disk.root[0] == first) return disk;
  }
  APP_LOG("not found in disk_info_list. install_directory:{}", platform::text::WideToUtf8(directory));
  base::DiskInfo info;
  info.root = directory;
  // When the space query fails, total and free stay at DiskInfo's defaults.
  if (const std::optional<platform::files::Space> space = platform::files::SpaceOf(directory)) {
    info.total_bytes = space->capacity;
    info.free_bytes = space->available;
  }
  info.is_system_drive = base::IsOnSystemDrive(directory);
  info.is_ssd = base::IsSsdDrive(directory);
  info.is_usb = base::IsUsbDrive(directory);
  // A required size of 0 makes every drive count as having enough space.
  info.enough_space = info.free_bytes >= GlobalConfig::GetInstance().session().required_disk_space.load();
  return info;
}

std::wstring InstallWindow::BuildFreeSpaceText(const std::wstring& directory) {
  const std::uint64_t free = GetDirectoryDiskInfo(directory).free_bytes;
  const std::uint64_t required = GlobalConfig::GetInstance().session().required_disk_space.load();
  const std::wstring size = FormatDiskSize(free);
  // Free space equal to the requirement counts as enough and gets the available-space wording.
  return free < required ? fmt::format(L"剩余{}", size) : fmt::format(L"可用空间{}", size);
}

void InstallWindow::ShowFreeSpace(const std::wstring& directory) {
  const std::uint64_t required = GlobalConfig::GetInstance().session().required_disk_space.load();
  left_space_label_->SetText(BuildFreeSpaceText(directory));
  // Recomputed here because the label text comes back from BuildFreeSpaceText without the
  // comparison.
  space_enough_ = GetDirectoryDiskInfo(directory).free_bytes >= required;
  left_space_label_->SetTextColor(space_enough_ ? kSpaceColor : kShortOfSpaceColor);
  // A missing authorize option counts as not selected.
  UpdateMainButtonForSpace(authorize_option_ && authorize_option_->IsSelected());
}

void InstallWindow::ShowDiskKind(const std::wstring& directory) {
  if (!disk_label_) return;
  if (GetDirectoryDiskInfo(directory).is_ssd) {
    disk_label_->SetText(L"SSD");
    // The padding differs with the text shown.
    disk_label_->SetTextPadding({8, 0, 0, 3});
  } else {
    disk_label_->SetText(L"HDD");
    disk_label_->SetTextPadding({4, 0, 0, 3});
  }
}

void InstallWindow::FillCustomCardDiskFacts() {
  const std::uint64_t required = GlobalConfig::GetInstance().session().required_disk_space.load();
  // When the requirement is 0 or a label is missing, the whole space row is hidden and no refresh
  // timer starts. The disk kind is shown either way.
  if (required != 0 && need_space_label_ && left_space_label_) {
    SetTimer(left_space_label_, kDiskSpaceTimerId, kDiskSpacePeriodMs);
    need_space_label_->SetText(fmt::format(L"所需剩余空间{}", FormatDiskSize(required)));
    ShowFreeSpace(install_path_);
  } else if (space_info_layout_) {
    space_info_layout_->SetVisible(false);
  }
  ShowDiskKind(install_path_);
}

void InstallWindow::RefreshDiskSpace() {
  // A refresh under way answers for the current directory when it is back.
  if (disk_refresh_pending_) return;
  std::weak_ptr<InstallWindow> weak = self_;
  const std::string app_id = GlobalConfig::GetInstance().AppId();
  // The pending flag holds Post's result, so a failed post leaves it false and the next timer tick
  // tries again. The job reports back through PostTask, and the weak pointer lets a window that is
  // already gone skip the update.
  disk_refresh_pending_ = jobs_.Post(DiskRefreshRunner(), [weak, app_id](const base::StopCheck&) {
    RefreshDiskInfo(app_id, GlobalConfig::GetInstance().shared_session());
    ui::PostTask([weak] {
      if (const std::shared_ptr<InstallWindow> window = weak.lock()) window->OnDiskSpaceRefreshed();
    });
  });
}

void InstallWindow::OnDiskSpaceRefreshed() {
  // Cleared before the checks, so later ticks can start refreshes even while the row is hidden.
  disk_refresh_pending_ = false;
  if (!space_info_layout_ || !left_space_label_ || !authorize_option_ || !space_info_layout_->IsVisible()) return;
  ShowFreeSpace(install_path_);
}

void InstallWindow::OnClickButtonBrowse() {
  ReportCardClick(kCardCustom, "browse_btn");
  const std::optional<std::wstring> picked = ui::GetFolderPicker().PickFolder(this, L"");
  // A cancelled picker and an empty pick both leave the current path unchanged.
  if (!picked || picked->empty()) {
    APP_LOG("no folder picked");
    return;
  }
  const std::string refused = RefusePickedFolder(*picked);
  if (!refused.empty()) {
    APP_LOG("[ERROR] picked folder not used, {}: {}", refused, platform::text::WideToUtf8(*picked));
    return;
  }
  // The product goes into a subfolder of the pick, never into the picked folder itself.
  const std::wstring candidate = platform::machine::winpath::Join(*picked, L"Playnook");
  const wchar_t letter = (*picked)[0];
  // Only NTFS and ReFS drives are accepted. Any other drive gets a tip naming its letter, and the
  // path stays as it was.
  if (!base::IsNtfsOrRefsDrive(letter)) {
    APP_LOG("picked folder on a drive that is not NTFS: {}", platform::text::WideToUtf8(*picked));
    ShowMessageBox(CardRequest(message_box_cards::RemoveableTip(std::wstring(1, letter)), window_handle(),
                               current_card(), feedback_group()));
    return;
  }
  if (install_path_edit_) install_path_edit_->SetText(candidate);
  install_path_ = candidate;
  // The free space is refreshed asynchronously and catches up when the job returns; the disk kind
  // is shown at once.
  RefreshDiskSpace();
  ShowDiskKind(candidate);
}
