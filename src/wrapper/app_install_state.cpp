// The installer window during the store's app install: the store's app status (one bar for the
// product's share and the app download, the close lock, the error dialogs), new installer
// parameters while the window is hidden, and the app's name and icon.
#include <fmt/format.h>
#include <fmt/xchar.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/files/change_file.h"
#include "platform/files/file_info.h"
#include "platform/files/remove.h"
#include "platform/machine/machine.h"
#include "platform/machine/win_path.h"
#include "platform/text/text.h"
#include "platform/ui_kit/kit.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/log_text.h"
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
std::atomic<std::int64_t> g_app_icon_timeout_ms{InstallWindow::kAppIconTimeout.count()};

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
  if (info.pkgname != GlobalConfig::GetInstance().AppId()) return;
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
    APP_LOG_LIMITED("message 50003", "app download progress: {}", base::LogText(info.percent));
    return;
  }
  if (event == "app_download_complete") {
    LockClose(true);
    if (installing_precent_label_) {
      installing_precent_label_->SetText(GlobalConfig::GetInstance().AppType() == 1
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
      StopAndUninstall();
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
  APP_LOG_LIMITED("message 50004", "OnInstallerParamsChange, appid:{} show:{}", base::LogText(params.app_id),
                  params.show.value_or(false) ? 1 : 0);
  if (params.show) ShowWindow(*params.show);
  if (IsWindowVisible()) return;
  GlobalConfig& config = GlobalConfig::GetInstance();
  if (!params.app_id.empty()) {
    if (params.app_id != config.AppId()) ForgetAppDetail();
    config.session().SetAppId(params.app_id);
    // Without a fetch the name row and the logo show what the window has.
    if (!FetchAppDetail(true)) TakeAppDetail(params.app_id, std::nullopt, true, false);
  }
  if (!params.pseudo_protocol.empty()) config.session().SetClientPseudoProtocol(params.pseudo_protocol);
}

namespace {

// The app's icon, downloaded into the install-resources folder under "<app id>.png": its path, or
// empty when it could not be fetched. The transfer writes beside it and the whole file takes the
// icon's name only at the end, so a stopped or failed download never leaves part of one there;
// what it wrote is removed.
std::wstring DownloadAppIcon(const std::string& app_id, const std::string& url, const web_client::AbortCheck& stopped) {
  // The app id names the file: one that is no plain file name gets no icon.
  if (!platform::machine::winpath::IsPlainFileName(app_id)) return {};
  const std::wstring path = platform::machine::winpath::Join(
      MultiInst::GetInstance().GetTempSubPath(TempFolder::kInstallResources),
      platform::text::Utf8ToWide(fmt::format("{}.png", app_id)));
  const std::wstring partial = path + L".part";
  const web_client::Response r = web_client::curl::Download(url, partial, kMaxIconBytes, stopped);
  if (!web_client::IsTransferFailed(r) && platform::files::IsFile(partial) && platform::files::Rename(partial, path)) {
    return path;
  }
  platform::files::RemoveFile(partial);
  return {};
}

}  // namespace

void InstallWindow::SetAppIconTimeoutForTesting(std::chrono::milliseconds timeout) {
  g_app_icon_timeout_ms = timeout.count();
}

bool InstallWindow::FetchAppDetail(bool from_params) {
  APP_LOG("FetchAppDetail start.");
  const std::string app_id = GlobalConfig::GetInstance().AppId();
  if (app_id.empty() || app_id.starts_with(kPlaceholderAppPrefix)) {
    APP_LOG("FetchAppDetail return.");
    return false;
  }
  // This request is the latest: one before it and an icon download still running end at once,
  // and one not started yet is replaced by this one, so what waits for the details waits for
  // this request's bound only.
  const std::uint64_t ask = detail_ask_->fetch_add(1) + 1;
  icon_ask_->fetch_add(1);
  // The job holds no window: it answers through the UI thread's queue, to a window still there.
  // The icon is downloaded by a job of its own once the window has the details.
  std::weak_ptr<InstallWindow> weak = self_;
  auto fetch = [weak, app_id, from_params, ask, latest = detail_ask_](const base::StopCheck& stopped) {
    const auto stale = [&] { return stopped() || latest->load() != ask; };
    const std::optional<AppDetail> detail = GetAppDetail(app_id, stale);
    // The window ends: nothing waits for the answer.
    if (stopped()) return;
    std::optional<FetchedAppDetail> fetched;
    if (detail) {
      APP_LOG("FetchAppDetail display_name:{}", base::LogText(detail->app_name));
      fetched = FetchedAppDetail{detail->app_name, detail->game_type, detail->icon};
    } else if (!stale()) {
      APP_LOG("GetAppDetail failed.");
    }
    ui::PostTask([weak, app_id, fetched, from_params, ask] {
      if (const std::shared_ptr<InstallWindow> window = weak.lock()) {
        window->OnAppDetailFetched(app_id, fetched, from_params, ask);
      }
    });
  };
  switch (detail_job_.Post(jobs_, AppDetailRunner(), std::move(fetch))) {
    case base::NewestJob::Posted::kQueued:
      AppDetailFetchStarted();  // its job answers once
      break;
    case base::NewestJob::Posted::kReplaced:
      break;  // the job queued for the request it replaced answers for this one
    case base::NewestJob::Posted::kRefused:
      APP_LOG("FetchAppDetail not started");
      return false;
  }
  if (!from_params) start_detail_owed_ = true;
  return true;
}

void InstallWindow::OnAppDetailFetched(const std::string& app_id, const std::optional<FetchedAppDetail>& detail,
                                       bool from_params, std::uint64_t ask) {
  // A later request answers for the window.
  if (ask == detail_ask_->load()) {
    const bool start_part = std::exchange(start_detail_owed_, false);
    TakeAppDetail(app_id, detail, from_params, start_part);
    if (detail && app_id == GlobalConfig::GetInstance().AppId()) FetchAppIcon(app_id, detail->icon, from_params);
  }
  // What waited for the details goes on: with the backend's values, or the install source's.
  AppDetailFetchAnswered();
}

void InstallWindow::FetchAppIcon(const std::string& app_id, const std::string& url, bool from_params) {
  const std::uint64_t ask = icon_ask_->fetch_add(1) + 1;
  const auto bound = std::chrono::milliseconds(g_app_icon_timeout_ms.load());
  std::weak_ptr<InstallWindow> weak = self_;
  auto fetch = [weak, app_id, url, from_params, ask, bound, latest = icon_ask_](const base::StopCheck& stopped) {
    const auto end = base::EndOf(bound);
    const auto stale = [&] { return stopped() || latest->load() != ask; };
    const std::wstring logo = DownloadAppIcon(app_id, url, [&] { return stale() || base::Passed(end); });
    // The window ends, or another icon is asked for: this one is shown nowhere.
    if (stale()) return;
    if (logo.empty()) APP_LOG("FetchAppDetail get icon failed.");
    ui::PostTask([weak, app_id, logo, from_params, ask] {
      if (const std::shared_ptr<InstallWindow> window = weak.lock()) {
        window->OnAppLogoFetched(app_id, logo, from_params, ask);
      }
    });
  };
  if (icon_job_.Post(jobs_, AppIconRunner(), std::move(fetch)) == base::NewestJob::Posted::kRefused) {
    APP_LOG("FetchAppDetail icon not started");
  }
}

void InstallWindow::TakeAppDetail(const std::string& app_id, const std::optional<FetchedAppDetail>& detail,
                                  bool from_params, bool start_part) {
  GlobalConfig& config = GlobalConfig::GetInstance();
  // Installer parameters named another app since: its own fetch answers for it.
  if (app_id != config.AppId()) return;
  if (detail) {
    config.session().SetAppDetail(detail->app_name, detail->game_type);
    display_name_ = platform::text::Utf8ToWide(detail->app_name);
    app_name_ = display_name_;
    if (start_part) {
      // What the window took from the configuration at its start.
      if (hwnd_.load() != 0) SetTitle(display_name_);
      if (config.options().install_ui == 1 && (detail->game_type == 2 || detail->game_type == 3)) {
        action_word_ = L"运行";
      }
    }
  } else if (!from_params) {
    return;
  }
  if (!display_name_.empty() && app_install_name_label_) app_install_name_label_->SetText(display_name_);
  // Without details there is no icon to wait for.
  if (!detail && from_params) ShowAppLogo();
  const std::string_view card = current_card();
  if (detail && (card == kCardStart || card == kCardComplete)) UpdateAppArea(card);
}

void InstallWindow::ForgetAppDetail() {
  GlobalConfig::GetInstance().session().ClearAppDetail();
  display_name_ = ConfiguredDisplayName();
  app_name_.clear();
  app_logo_path_.clear();
  if (app_install_name_label_) app_install_name_label_->SetText(display_name_);
  // As a failed fetch for installer parameters shows: the store's image, also over an outer logo.
  ShowAppLogo();
  const std::string_view card = current_card();
  if (card == kCardStart || card == kCardComplete) UpdateAppArea(card);
}

void InstallWindow::OnAppLogoFetched(const std::string& app_id, const std::wstring& logo_path, bool from_params,
                                     std::uint64_t ask) {
  if (ask != icon_ask_->load() || app_id != GlobalConfig::GetInstance().AppId()) return;
  app_logo_path_ = logo_path;
  if (from_params || !outer_logo_used_) ShowAppLogo();
}
