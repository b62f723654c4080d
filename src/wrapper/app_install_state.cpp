// The installer window during the store's app install: the store's app status (one bar for the
// product's share and the app download, the close lock, the error dialogs), new installer
// parameters while the window is hidden, and the app's name and icon.
#include <fmt/format.h>
#include <fmt/xchar.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/machine/machine.h"
#include "platform/machine/win_path.h"
#include "platform/text/text.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_mark.h"
#include "src/common/webclient/curl_client.h"
#include "src/common/webclient/response.h"
#include "src/global_config.h"
#include "src/tool/app_info_fetcher.h"
#include "src/tool/installer_state.h"
#include "src/wrapper/install_window.h"

namespace {

inline constexpr int32_t kStoreCodeDeviceUnsupported = 50000005;
inline constexpr int32_t kStoreCodeAppWithdrawn = 50000001;
inline constexpr int32_t kStoreCodeDownloadStartFailed = 50000003;
inline constexpr char kPlaceholderAppPrefix[] = "com.zarurevur.install.";
// An app icon larger than this is no icon.
inline constexpr std::uint64_t kMaxIconBytes = 8ull << 20;

// The store's fraction 0 to 1; nothing for a text that is no number or lies outside.
std::optional<double> ParsePercent(const std::string& text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || !std::isfinite(value) || value < 0 || value > 1) return std::nullopt;
  return value;
}

}  // namespace

void InstallWindow::OnAppInstallCtrl(const AppInstallCtrlInfo& info) {
  GlobalConfig& config = GlobalConfig::GetInstance();
  const InstallerOptions& options = config.options();
  if (info.pkgname != options.install_config.app_id.value_or("")) return;
  const std::wstring name = info.engine_progress ? display_name() : std::wstring();
  const std::string& event = info.state;
  const int32_t code = info.code.value_or(0);

  if (event == "app_downloading") {
    set_app_hand_off(true);
    const std::optional<double> percent = ParsePercent(info.percent);
    if (!percent) return;
    if (*percent > 0.9) {
      LockClose(true);
    } else {
      if (close_btn_) {
        close_btn_->SetVisible(true);
        close_btn_->SetEnabled(true);
      }
      close_lock_ = false;
    }
    const double value = (1 - progress_scale_) * *percent * 100 + progress_scale_ * 100;
    if (installing_precent_label_) installing_precent_label_->SetText(fmt::format(L"{:.2f}% 正在下载{}，请稍候...", value, name));
    if (installing_progress_) installing_progress_->SetValue(static_cast<int>(value));
    APP_LOG("app download progress: {}", info.percent);
    return;
  }
  if (event == "app_download_complete") {
    LockClose(true);
    if (installing_precent_label_) {
      installing_precent_label_->SetText(options.install_config.app_type.value_or(0) == 1
                                             ? std::wstring(L"正在启动虚拟化组件，请稍候...")
                                             : fmt::format(L"{:.2f}% 正在下载{}，请稍候...", 100.0, name));
    }
    set_app_hand_off(true);
    if (options.install_ui == 1 && info.engine_name.value_or("UNKNOWN") == "PLKApp") {
      if (installing_progress_) installing_progress_->SetValue(100);
      SendInstallerState("end_install", options.sdk_product);
      RegistryMark(L"zudavo.sdk.mark").Set();
      CreateShortcuts();
    }
    return;
  }
  const bool start_failed = event == "app_download_start" && code == kStoreCodeDownloadStartFailed;
  if (event == "app_download_error" || event == "app_install_error" || start_failed) {
    LockClose(false);
    APP_LOG("app install error. state: {} code: {}", event, code);
    set_app_hand_off(false);
    const auto show = [&](const MessageBoxCard& card) {
      ShowMessageBox(CardRequest(card, window_handle(), current_card(), feedback_group()));
    };
    if (!config.IsStoreInstalled() && options.HasFlag(kFlagCancelInstallOnQuit)) {
      show(message_box_cards::InstallAppFailedWithCode(display_name(), code));
      RunCancelInstallUninstaller();
    } else if (!start_failed) {
      if (code == kStoreCodeDeviceUnsupported) {
        show(message_box_cards::InstallAppDeviceNotSupported());
      } else if (code == kStoreCodeAppWithdrawn) {
        show(message_box_cards::InstallAppTakenDown(display_name()));
      } else {
        show(message_box_cards::InstallAppFailedWithCode(display_name(), code));
      }
    }
    Stop();
    return;
  }
  if (event == "app_install_start" || event == "app_installing") {
    LockClose(true);
    set_app_hand_off(true);
    APP_LOG("app install state: {}, set progress max", event);
    if (installing_precent_label_) installing_precent_label_->SetText(fmt::format(L"正在{}{}，请稍候...", action_word(), name));
    if (installing_progress_) installing_progress_->SetValue(100);
    return;
  }
  if (event == "app_install_complete") {
    LockClose(false);
    set_app_hand_off(false);
    APP_LOG("app install complete");
    HandOffAndStop();
    return;
  }
  if (event == "app_download_pause" || event == "app_download_removed" || event == "cobblet_store_exit") {
    if (app_hand_off()) {
      LockClose(false);
      set_app_hand_off(false);
      APP_LOG("error happended. close. {}", event);
      Close(1);
    } else {
      APP_LOG("not start install yet. ignore app ctrl msg state {}", event);
    }
  }
}

void InstallWindow::OnInstallerParamsChange(const InstallerParams& params) {
  APP_LOG("OnInstallerParamsChange, appid:{} show:{}", params.app_id, params.show.value_or(false) ? 1 : 0);
  if (params.show) ShowWindow(*params.show);
  if (IsWindowVisible()) return;
  GlobalConfig& config = GlobalConfig::GetInstance();
  if (!params.app_id.empty()) {
    config.SetAppId(params.app_id);
    FetchAppDetail();
    if (!display_name().empty() && app_install_name_label_) app_install_name_label_->SetText(display_name());
    if (app_label_) app_label_->SetBkImage(app_logo_path_.empty() ? std::wstring(L"img/sdk_kivo.png") : app_logo_path_);
  }
  if (!params.pseudo_protocol.empty()) config.SetClientPseudoProtocol(params.pseudo_protocol);
}

void InstallWindow::FetchAppDetail() {
  APP_LOG("FetchAppDetail start.");
  GlobalConfig& config = GlobalConfig::GetInstance();
  const std::string app_id = config.options().install_config.app_id.value_or("");
  if (app_id.empty() || app_id.starts_with(kPlaceholderAppPrefix)) {
    APP_LOG("FetchAppDetail return.");
    return;
  }
  const std::optional<AppDetail> detail = GetAppDetail(app_id);
  if (!detail) {
    APP_LOG("GetAppDetail failed.");
    return;
  }
  config.SetAppDetail(detail->app_name, detail->game_type);
  display_name_ = platform::text::Utf8ToWide(detail->app_name);
  app_name_ = display_name_;
  APP_LOG("FetchAppDetail display_name:{}", detail->app_name);
  // The app id names the file: one that is no plain file name gets no icon.
  const bool plain_name = app_id.find_first_of("\\/:*?\"<>|") == std::string::npos && app_id != "." && app_id != "..";
  app_logo_path_ = platform::machine::winpath::Join(MultiInst::GetInstance().GetTempSubPath(TempFolder::kInstallResources),
                                                    platform::text::Utf8ToWide(fmt::format("{}.png", app_id)));
  bool fetched = false;
  if (plain_name) {
    const web_client::Response r = web_client::curl::Download(detail->icon, app_logo_path_, kMaxIconBytes);
    std::error_code ec;
    fetched = !web_client::IsTransferFailed(r) &&
              std::filesystem::is_regular_file(platform::machine::ToNativePath(app_logo_path_), ec);
  }
  if (!fetched) {
    APP_LOG("FetchAppDetail get icon failed.");
    app_logo_path_.clear();
  }
}
