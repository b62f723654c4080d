// The install-control display of the installer window: notifications from the worker and the
// message handlers are copied and posted to the window (any thread); the UI thread shows them
// and frees the copies. Also the install button's start of an install and the completion of an
// install without an app.
#include <fmt/format.h>
#include <fmt/xchar.h>

#include <chrono>
#include <system_error>

#include "platform/machine/machine.h"
#include "platform/text/text.h"
#include "platform/ui_kit/kit.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_mark.h"
#include "src/common/sysinfo/disk_info.h"
#include "src/events/card_events.h"
#include "src/events/installer_events.h"
#include "src/global_config.h"
#include "src/impl/install_directory.h"
#include "src/tool/installer_state.h"
#include "src/wrapper/install_window.h"

namespace {

// Delay in milliseconds for the timer that a child installer's close request starts. It starts at
// kChildCloseDelay and is atomic because a test may set it while the UI thread reads it.
std::atomic<int64_t> g_child_close_delay_ms{InstallWindow::kChildCloseDelay.count()};

// Nanoseconds on the steady clock, which does not move with wall-clock changes. A difference of
// two readings therefore never goes backward, which the elapsed-time report in OnClickInstall
// relies on.
int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The word the click report expects for each checkbox choice.
const char* EnableText(bool on) { return on ? "enable" : "disable"; }

}  // namespace

// Sets the process-wide value rather than a member, so every window created afterwards uses the
// new delay.
void InstallWindow::SetChildCloseDelayForTesting(std::chrono::milliseconds delay) {
  g_child_close_delay_ms = delay.count();
}

// Gives the component name that the progress labels insert. Any type not listed, including 7
// through 11 and negatives, gives an empty name, and the label then simply omits the component.
std::wstring ComponentDisplayName(int type) {
  switch (type) {
    case 0:
      return L"Other";
    case 1:
      return L"玩舍组件";
    case 2:
      return L"虚拟化组件";
    case 3:
      return L"Android子系统";
    case 4:
      return L"雁书小程序组件";
    case 5:
      return L"云游戏组件";
    case 6:
      return L"Yalk小程序组件";
    case 12:
      return L"岫引擎";
    default:
      return L"";
  }
}

// Places the data directory beside the install directory: it drops trailing separators, cuts off
// the last element and appends the fixed data-folder name to the parent. Example: "D:\Apps\Tool\"
// becomes "D:\Apps\Tool", its parent is "D:\Apps", and the result is "D:\Apps\" plus the name.
std::wstring DataDirectoryFor(const std::wstring& install_directory) {
  std::wstring path = install_directory;
  while (!path.empty() && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  const std::size_t cut = path.find_last_of(L"\\/");
  // With no separator left, which includes an empty input or one made only of separators, the
  // result is the bare folder name, a relative path.
  if (cut == std::wstring::npos) return L"PlaynookData";
  // Moves back over a run of separators, as in "D:\Apps\\Tool", so that the ordinary parent never
  // ends in one.
  std::size_t end = cut;
  while (end > 0 && (path[end - 1] == L'\\' || path[end - 1] == L'/')) --end;
  // The root keeps its separator: the parent of "C:\Playnook" is "C:\", of "\Playnook" is "\".
  std::wstring parent = path.substr(0, end);
  if (parent.empty() || parent.back() == L':') parent = path.substr(0, cut + 1);
  // Only the root fallback can end in a separator here, so a backslash is added exactly when
  // needed and is never doubled: "D:\Apps" gains one, "C:\" does not.
  const bool has_separator = parent.back() == L'\\' || parent.back() == L'/';
  return parent + (has_separator ? L"" : L"\\") + L"PlaynookData";
}

// ---- from any thread: copy and post ----

void InstallWindow::NotifyInstallCtrl(const InstallCtrlInfo& info) {
  // Posting instead of calling the handler makes OnInstallCtrl always run on the UI thread, in the
  // order the notifications were posted, whichever thread reports.
  ui::PostMessage(window_handle(), kMsgInstallCtrl, ui::Payload::Make(info));
}

// Same path as NotifyInstallCtrl, for app-level notifications.
void InstallWindow::NotifyAppInstallCtrl(const AppInstallCtrlInfo& info) {
  ui::PostMessage(window_handle(), kMsgAppInstallCtrl, ui::Payload::Make(info));
}

// Installer parameters reach OnInstallerParamsChange on the UI thread in the same way.
void InstallWindow::NotifyInstallerParams(const InstallerParams& params) {
  ui::PostMessage(window_handle(), kMsgInstallerParams, ui::Payload::Make(params));
}

// Gives an empty optional while the window does not exist yet (handle 0), so callers can tell that
// there is nothing to post to.
NotifyWindow InstallWindow::GetNotifyWindow() {
  const ui::WindowHandle handle = window_handle();
  if (handle == 0) return std::nullopt;
  return handle;
}

// ---- the UI thread ----

bool InstallWindow::HandleCustomMessage(unsigned msg, ui::Payload& payload) {
  // Each known message returns true even when the payload holds another type and Get yields null;
  // that message is then dropped without effect. Unknown messages return false and are left to the
  // default handling.
  switch (msg) {
    case kMsgInstallCtrl:
      if (auto* info = payload.Get<InstallCtrlInfo>()) OnInstallCtrl(*info);
      return true;
    case kMsgAppInstallCtrl:
      if (auto* info = payload.Get<AppInstallCtrlInfo>()) OnAppInstallCtrl(*info);
      return true;
    case kMsgFeedbackConfig:
      AdoptFeedbackGroup();
      return true;
    case kMsgInstallerParams:
      if (auto* params = payload.Get<InstallerParams>()) OnInstallerParamsChange(*params);
      return true;
    case kMsgChildInstallerClose:
      OnChildInstallerNotifyWindowClose();
      return true;
    default:
      return false;
  }
}

// Turns one worker notification into changes on the installing card. The close lock set at the
// start is lifted on install, completion, error and cancel.
void InstallWindow::OnInstallCtrl(const InstallCtrlInfo& info) {
  GlobalConfig& config = GlobalConfig::GetInstance();
  const InstallerOptions& options = config.options();
  // Undoes LockClose(true): the close button is shown and enabled again, and close_lock_ is
  // cleared even when no button exists.
  auto unlock = [this] {
    if (close_btn_) {
      close_btn_->SetVisible(true);
      close_btn_->SetEnabled(true);
    }
    close_lock_ = false;
  };
  switch (info.code) {
    case kCtrlDownloadProgress: {
      // A missing percent counts as 0 and a missing type as 1. Example: 40 percent with
      // progress_scale_ 0.5 shows "20.00" in the label and sets the bar to 20.
      const double value = info.percent.value_or(0) * progress_scale_;
      const std::wstring name = ComponentDisplayName(info.component_type.value_or(1));
      if (installing_precent_label_) installing_precent_label_->SetText(fmt::format(L"{:.2f}% 正在下载{}，请稍候...", value, name));
      if (installing_progress_) installing_progress_->SetValue(static_cast<int>(value));
      break;
    }
    case kCtrlInstallStarted:
      // From here the user cannot close the window until an end notification or the close-lock
      // timer unlocks it.
      LockClose(true);
      break;
    case kCtrlInstalling: {
      std::wstring text = L"正在准备所需环境";
      // Without a component type the generic preparing text stays.
      if (info.component_type) {
        text = fmt::format(L"正在{}{}，请稍候...", action_word_, ComponentDisplayName(*info.component_type));
      }
      if (installing_precent_label_) installing_precent_label_->SetText(text);
      // Fills the bar to the scale's full share, for example 100 at scale 1.0 or 50 at 0.5.
      if (installing_progress_) installing_progress_->SetValue(static_cast<int>(progress_scale_ * 100));
      break;
    }
    case kCtrlInstalled:
      unlock();
      break;
    case kCtrlComplete:
      unlock();
      // The hand-off after it carries the app's details: an app named since the install's start
      // (installer parameters) is waited for.
      AfterAppDetail([this] {
        // The deferred action may run after a close has begun, so the completion is skipped once
        // the front end is stopping.
        if (!stopping()) InstallComplete();
      });
      break;
    case kCtrlEnvCheckPassed:
      OnCheckEnvironmentPassed();
      break;
    case kCtrlEnvCheckCancelled:
      OnCheckEnvironmentCancelled();
      break;
    case kCtrlEnvCheckNoAnswer:
    case kCtrlEnvCheckFailed:
      // A check that gets no answer is handled exactly like a failed one, and info is passed on so
      // the failure handler can tell them apart.
      OnCheckEnvironmentFailed(info);
      break;
    case 13: {
      // The card is shown with parent 0 and the run stops after the dialog returns.
      ShowMessageBox(CardRequest(message_box_cards::ExistingInstall(options.sdk_product), 0, "none_card"));
      Stop();
      break;
    }
    case 14:
      Stop();
      break;
    case kCtrlError:
    case kCtrlCancelled: {
      unlock();
      // The exit code is read here, after the worker has ended with an error or a cancel.
      const int code = config.session().exit_code.load();
      std::wstring text;
      // Install UI 1 always uses the retry-download text. Otherwise codes 1, 2 and 6 use the
      // network text. Example: code 2 under another UI shows the network message ending in "[2]".
      if (options.install_ui == 1) {
        text = fmt::format(L"安装失败，请重新尝试下载[{}]", code);
      } else if (code == 1 || code == 2 || code == 6) {
        text = fmt::format(L"网络下载失败，请检查网络后重新安装[{}]", code);
      } else {
        text = fmt::format(L"安装失败，请重试[{}]", code);
      }
      if (installing_precent_label_) {
        installing_precent_label_->SetText(text);
        installing_precent_label_->SetTextColor(0x00FF3F3F);
      }
      // Only when the store is not installed and the options ask to cancel on quit does the
      // failure dialog appear and the partial install get removed. Otherwise the window stays open
      // on the error text.
      if (!config.IsStoreInstalled() && options.HasFlag(kFlagCancelInstallOnQuit)) {
        ShowMessageBox(CardRequest(message_box_cards::InstallFailed(display_name()), window_handle(), current_card(),
                                   feedback_group()));
        StopAndUninstall();
      }
      break;
    }
    default:
      break;
  }
}

// The delay is read at each call, so a value set for testing applies to the next request.
void InstallWindow::OnChildInstallerNotifyWindowClose() {
  APP_LOG("recieve child installer msg. delay exit");
  // The stop follows on a timer: the UI thread goes on painting meanwhile.
  SetTimer(root(), kChildCloseTimerId, static_cast<unsigned>(g_child_close_delay_ms.load()));
}

// Starts the install from the install button. It waits for pending app details, saves the chosen
// directories and link options into the session, starts the install task, then sends the click,
// stage and disk reports.
void InstallWindow::OnClickInstall() {
  // The install, its reports and the hand-off after it carry the app's details (type and name):
  // while they are being fetched, the install waits for their answer or their failure, and the
  // window goes on painting.
  if (app_detail_pending()) {
    // Repeated clicks while waiting add nothing, so at most one deferred retry is queued.
    if (install_waits_for_app_detail_) return;
    install_waits_for_app_detail_ = true;
    APP_LOG("install waits for the app detail");
    AfterAppDetail([this] {
      // The flag is cleared before re-entering, so the retry can queue itself again if another
      // fetch became pending meanwhile.
      install_waits_for_app_detail_ = false;
      if (!stopping()) OnClickInstall();
    });
    return;
  }
  GlobalConfig& config = GlobalConfig::GetInstance();
  const InstallerOptions& options = config.options();
  InstallSession& session = config.session();
  // The installing card is shown before branching, so both the no-worker path and the task path
  // display progress.
  SwitchCard(current_card(), kCardInstalling, install_mode_one_);
  // Without a worker nothing is installed. Either the lite client is refused, or "installing" and
  // "complete" are posted, and the UI thread handles them after this click returns.
  if (!worker()) {
    if (config.IsStoreInstalled() && MultiInst::GetInstance().GetClientType() == 1) {
      ShowMessageBox(
          CardRequest(message_box_cards::LiteVersionRefuse(), window_handle(), current_card(), feedback_group()));
      Stop();
      return;
    }
    NotifyInstallCtrl({kCtrlInstalling});  // the preparing text
    NotifyInstallCtrl({kCtrlComplete});
    return;
  }
  // A path typed into the edit wins over install_path_ whenever the edit exists.
  const std::wstring install_directory = install_path_edit_ ? install_path_edit_->GetText() : install_path_;
  session.SetInstallDirectory(install_directory);
  const std::wstring data_directory = DataDirectoryFor(install_directory);
  session.SetDataDirectory(data_directory);
  // Example: with data directory "D:\Apps\<data>", components go to "D:\Apps\<data>\Component".
  session.SetComponentDirectory(data_directory + L"\\Component");
  // Each option counts as chosen when its control is absent.
  const bool start_menu = start_menu_option_ ? start_menu_option_->IsSelected() : true;
  const bool desktop = desktop_link_option_ ? desktop_link_option_->IsSelected() : true;
  const bool auto_start = auto_start_option_ ? auto_start_option_->IsSelected() : true;
  session.desktop_link_choice = desktop ? 1 : 0;
  session.start_menu_link_choice = start_menu ? 1 : 0;
  session.auto_start_choice = auto_start ? 1 : 0;
  if (options.install_ui == 1) {
    SendInstallerState("start_install", options.sdk_product,
                       static_cast<int32_t>(window_handle() & 0xFFFFFFFFu));
  }
  try {
    // Only std::system_error is caught. Any other exception leaves this method with the session
    // already updated.
    StartInstallTask();
  } catch (const std::system_error& e) {
    // Without its task the install cannot run: the run ends as cancelled.
    APP_LOG("[ERROR] start install task fail: {}", e.what());
    session.exit_code = kInstCancelled;
    Stop();
    return;
  }
  ReportCardClick(kCardStart, "install_btn",
                  {{"setup_create_start_menu_link", EnableText(start_menu)},
                   {"setup_create_desktop_link", EnableText(desktop)},
                   {"setup_auto_start_market", EnableText(auto_start)}});
  // Zero when the start card's time was never recorded. Example: 2,500,000,000 ns since the start
  // card gives 2500 ms.
  const int64_t since_start_ms = start_card_time_ns_ ? (SteadyNowNs() - start_card_time_ns_) / 1000000 : 0;
  ReportStage(4, false, 0, static_cast<int>(since_start_ms), 0);
  const base::DiskInfo disk = GetDirectoryDiskInfo(install_directory);
  const std::wstring recommended_root = session.GetRecommendedDriveRoot();
  // An empty recommendation never matches, so the install counts as recommended only when a root
  // is named and it equals the target drive's root.
  const bool recommended = !recommended_root.empty() && recommended_root == disk.root;
  ReportInstallToDisk(platform::text::WideToUtf8(disk.root), disk.is_ssd, disk.enough_space, recommended,
                      GlobalConfig::GetInstance().AppId(), std::to_string(disk.total_bytes));
}
