/*
 * Builds and drives the concrete installer window on top of InstallUI: creation, the run in Exec,
 * binding the skin's controls, moving between the start, custom, installing and complete cards,
 * and dispatching clicks and timers. Create makes the shared window, starts IPC, the feedback
 * fetch, an optional app-detail fetch and the start-card picture preload. Exec then creates the
 * native window, whose InitWindow binds controls and calls MarkInitDone. It either hands off at
 * once when the store is fully installed, or shows the start card and runs modally. SwitchCard
 * resizes, swaps visibility and reports impressions before recording the new card; jobs_ holds the
 * background work that Exec waits for on return.
 */
#include "src/wrapper/install_window.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <chrono>
#include <mutex>
#include <span>
#include <string>

#include "platform/files/file_info.h"
#include "platform/machine/machine.h"
#include "platform/machine/win_path.h"
#include "platform/resources/resources.h"
#include "platform/text/text.h"
#include "platform/ui_kit/kit.h"
#include "platform/ui_kit/skin_archive.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/command_line_util.h"
#include "src/common/base/multi_inst.h"
#include "src/events/card_events.h"
#include "src/global_config.h"
#include "src/wrapper/carousel_download.h"
#include "src/wrapper/feedback_tip_box.h"

namespace {

// Monotonic nanoseconds, so the recorded start-card time does not jump when the wall clock
// changes.
int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The two packages of one large game whose install button also needs enough space.
constexpr const char* kSpaceCheckedPackages[] = {"com.morvane.starvoyage", "com.morvane.starvoyage.hd"};

// Returns null when the skin has no control of that name, so every bound pointer below is checked
// before use.
template <class T>
T* Bind(ui::Window& w, const char* name) {
  return w.FindControl<T>(name);
}

}  // namespace

std::shared_ptr<InstallWindow> InstallWindow::Create(std::function<FeedbackGroupInfo()> fetch) {
  auto window = std::make_shared<InstallWindow>();
  // self_ and the shared pointer already own the window before IPC and the feedback fetch start,
  // as StartFeedbackConfigFetch expects.
  window->self_ = window;
  InitIpc(window);
  window->StartFeedbackConfigFetch(std::move(fetch));
  if (GlobalConfig::GetInstance().options().app_detail_wanted) window->FetchAppDetail(false);
  // Only the start card's pictures are preloaded here; the later cards' pictures wait for the
  // first paint.
  window->PreloadPictures(true);
  return window;
}

InstallWindow::InstallWindow() {
  GlobalConfig& config = GlobalConfig::GetInstance();
  const InstallerOptions& options = config.options();
  if (!config.session().GetCarouselImages().empty()) StartCarouselDownload();
  // An unset install mode counts as 0, so mode one needs an explicit 1.
  install_mode_one_ = options.install_config.install_mode.value_or(0) == 1;
  // With the show-progress flag the progress bar covers only 0.18 of its range, else the whole
  // range.
  progress_scale_ = options.HasFlag(kFlagShowProgress) ? 0.18 : 1.0;
}

// Asks the jobs to stop without waiting; Exec's guard has normally waited for them already.
InstallWindow::~InstallWindow() { jobs_.Stop(); }

void InstallWindow::Exec() {
  // However Exec ends, the window's jobs (picture preload, disk refresh, app detail and its icon)
  // are asked to stop and waited for, with a deadline.
  struct JobsDone {
    InstallWindow& window;
    // The guard's destructor runs on every return path of Exec, including the early ones below.
    ~JobsDone() {
      if (!window.jobs_.StopAndWait(kJobsWait)) APP_LOG("[ERROR] window jobs still running at exit");
    }
  } jobs_done{*this};
  GlobalConfig& config = GlobalConfig::GetInstance();
  const InstallerOptions& options = config.options();
  ui::CreateParams params;
  params.title = display_name();
  if (options.window_left && options.window_top) {
    APP_LOG("specify window pos {} {}", *options.window_left, *options.window_top);
    params.x = *options.window_left;
    params.y = *options.window_top;
  }
  // A failed creation sets the cancelled exit code before Stop, so the run reports that the
  // install never began.
  if (!ui::Window::Create(params)) {
    // Without its window the run cannot be shown or confirmed: it ends, the install not begun.
    APP_LOG("[ERROR] create install window fail: {}", error());
    config.session().exit_code = kInstCancelled;
    Stop();
    return;
  }
  if (auto icon = platform::resources::FindResource("ICON", "101")) SetIconFromBytes(*icon);

  const int app_type = config.AppType();
  // Only install UI 1 with app type 2 or 3 swaps the action word; otherwise the default set in
  // InstallUI stays.
  if (options.install_ui == 1 && (app_type == 2 || app_type == 3)) action_word_ = L"运行";

  // An app install never takes this path; a plain store install whose store is fully present skips
  // the start card and only hands off.
  if (!config.IsAppInstall() && config.IsStoreInstalled() && config.IsStoreFullyInstalled()) {
    APP_LOG("cobblet already install");
    HandOffAndStop();
    // The close Stop asked for is carried out; no modal loop.
    ui::RunLoopUntil([this] { return IsClosed(); });
    return;
  }
  ShowStartUI();

  APP_LOG("disable self update {} parent installer window handle {}", options.disable_self_update,
          options.parent_installer_window);
  if (options.disable_self_update && options.parent_installer_window != 0) {
    const bool sent = ui::PostMessage(options.parent_installer_window, kMsgChildInstallerClose);
    APP_LOG("do send msg. result {} error {}", sent, ui::LastError());
  }
  // The start card may already have stopped the run, and a stop from another thread may have
  // come before the window existed.
  if (stopping() && !IsClosed()) {
    Close(1);
    ui::RunLoopUntil([this] { return IsClosed(); });
  }
  if (IsClosed()) return;
  ShowWindow(true);
  BringToFront();
  ShowModal();
}

void InstallWindow::PreloadPictures(bool start_card) {
  static constexpr const wchar_t* kStartCardImages[] = {
      L"img/bkg_main.png",            L"img/kivo_title.png",         L"img/kivo.png",
      L"img/minimum_btn_normal.png",  L"img/close_btn_normal.png",   L"img/main_app_btn_disable.png",
      L"img/main_app_btn_normal.png", L"img/main_app_btn_hover.png", L"img/expand_down_btn_normal.png",
      L"img/app_logo.png",            L"img/sdk_kivo.png",           L"img/normal_opt.png",
      L"img/select_opt.png"};
  static constexpr const wchar_t* kLaterImages[] = {
      L"img/carousel_0.png",          L"img/carousel_1.png",           L"img/carousel_2.png",
      L"img/carousel_3.png",          L"img/carousel_enable_btn.png",  L"img/carousel_disable_btn.png",
      L"img/process_normal.png",      L"img/process_light.png",        L"img/feedback_icon.png",
      L"img/bkg_custom_install.png",  L"img/expand_up_btn_normal.png", L"img/expand_up_btn_hover.png",
      L"img/custom_install_edit.png", L"img/browse_btn_normal.png",    L"img/browse_btn_hover.png",
      L"img/disk_label_bkg.png"};
  const std::span<const wchar_t* const> images = start_card ? std::span<const wchar_t* const>(kStartCardImages)
                                                            : std::span<const wchar_t* const>(kLaterImages);
  // The span points into static arrays, so capturing it by value stays valid however long the job
  // runs; the stop check is tested before each picture, so a stop leaves the rest unloaded.
  jobs_.Post(WindowImageRunner(), [images](const base::StopCheck& stopped) {
    for (const wchar_t* image : images) {
      if (stopped()) return;
      ui::PreloadImage(image);
    }
  });
}

void InstallWindow::OnFirstPaint() { PreloadPictures(false); }

void InstallWindow::InitWindow() {
  // The handle is stored first, so window_handle() works for anything the binding below triggers.
  hwnd_ = handle();
  BindControls();
  display_card_ = Bind<ui::Control>(*this, "display_card");
  mini_btn_ = Bind<ui::Button>(*this, "mini_btn");
  main_display_card_ = Bind<ui::Control>(*this, "main_display_card");
  main_logo_card_ = Bind<ui::Control>(*this, "main_logo_card");
  if (auto* tag = FindControl("title_tag_label")) tag->SetVisible(false);
  if (mini_btn_) mini_btn_->SetPadding({340, 16, 0, 0});
  if (auto* tag = FindControl("main_logo_tag_label")) tag->SetVisible(false);

  app_logo_card_ = Bind<ui::Control>(*this, "app_logo_card");
  app_label_ = Bind<ui::Label>(*this, "app_label");
  app_install_name_label_ = Bind<ui::Label>(*this, "app_install_name_label");
  app_install_tips_label_ = Bind<ui::Label>(*this, "app_install_tips_label");
  installing_display_card_ = Bind<ui::Control>(*this, "installing_display_card");
  // Four carousel buttons, carousel_0_btn to carousel_3_btn; a missing one stays null and
  // ShowCarouselImage skips it.
  for (int i = 0; i < 4; ++i) carousel_btn_[i] = FindControl<ui::Button>(fmt::format("carousel_{}_btn", i));
  expand_btn_ = Bind<ui::Button>(*this, "expand_btn");
  expand_label_ = Bind<ui::Button>(*this, "expand_label");
  custom_install_card_ = Bind<ui::Control>(*this, "custom_install_card");
  browse_label_ = Bind<ui::Control>(*this, "browse_label");
  browse_layout_ = Bind<ui::Control>(*this, "browse_layout");

  install_path_edit_ = Bind<ui::Edit>(*this, "install_path_edit");
  browse_btn_ = Bind<ui::Button>(*this, "browse_btn");
  start_menu_option_ = Bind<ui::Option>(*this, "start_menu_option");
  desktop_link_option_ = Bind<ui::Option>(*this, "desktop_link_option");
  auto_start_option_ = Bind<ui::Option>(*this, "auto_start_option");
  FillInstallOptions();

  options_panel_ = Bind<ui::Control>(*this, "options_panel");
  feedback_icon_ = Bind<ui::Button>(*this, "feedback_icon");
  feedback_label_ = Bind<ui::Button>(*this, "feedback_label");
  // The label's skin text is kept before anything can change the label.
  if (feedback_label_) feedback_label_text_ = feedback_label_->GetText();
  install_complete_card_ = Bind<ui::Control>(*this, "install_complete_card");
  complete_btn_ = Bind<ui::Button>(*this, "complete_btn");

  InitAppLogo();
  need_space_label_ = Bind<ui::Label>(*this, "need_space_label");
  left_space_label_ = Bind<ui::Label>(*this, "left_space_label");
  space_info_layout_ = Bind<ui::Control>(*this, "space_info_layout");
  disk_label_ = Bind<ui::Label>(*this, "disk_label");
  FillCustomCardDiskFacts();
  // Last step: the feedback fetch may post 1042 only once every control above is bound.
  MarkInitDone();
}

// The outer resource's app logo, else the logo of an app given at run time (its downloaded icon
// once its details arrived, the store's image until then or without one).
void InstallWindow::InitAppLogo() {
  const InstallerOptions& options = GlobalConfig::GetInstance().options();
  const std::string app_id = GlobalConfig::GetInstance().AppId();
  if (options.use_outer_resource && !app_id.empty()) {
    const std::wstring logo = GetInstallerResPath(app_id, "img/app_logo.png");
    APP_LOG("use temp logo. path {}", platform::text::WideToUtf8(logo));
    std::error_code ec;
    // Anything but a not-found result counts as present; on a failed check ec holds the error that
    // the warning below logs.
    if (!logo.empty() && platform::files::TypeOfTarget(logo, &ec) != platform::files::EntryType::kNotFound) {
      APP_LOG("logo exist. use it");
      if (app_label_) app_label_->SetBkImage(logo);
      // Marks that the outer logo is in place and that app details are not needed for the logo.
      outer_logo_used_ = true;
      return;
    }
    APP_LOG("warning. logo not exit. ec {}", ec.value());
  }
  if (options.app_detail_wanted) ShowAppLogo();
}

void InstallWindow::ShowAppLogo() {
  // Until the app's downloaded icon path is set, the built-in image stands in.
  if (app_label_) app_label_->SetBkImage(app_logo_path_.empty() ? std::wstring(L"img/sdk_kivo.png") : app_logo_path_);
}

void InstallWindow::BindControls() {
  main_card_ = Bind<ui::Control>(*this, "main_card");
  close_btn_ = Bind<ui::Button>(*this, "close_btn");
  install_start_card_ = Bind<ui::Control>(*this, "install_start_card");
  install_btn_ = Bind<ui::Button>(*this, "install_btn");
  authorize_option_ = Bind<ui::Option>(*this, "authorize_option");
  agreement_label_ = Bind<ui::Button>(*this, "agreement_label");
  policy_label_ = Bind<ui::Button>(*this, "policy_label");
  installing_card_ = Bind<ui::Control>(*this, "installing_card");
  installing_precent_label_ = Bind<ui::Label>(*this, "installing_precent_label");
  installing_progress_ = Bind<ui::Progress>(*this, "installing_progress");

  GlobalConfig& config = GlobalConfig::GetInstance();
  if (config.options().install_config.auto_authorize.value_or(0) != 0 && authorize_option_) {
    // Auto-authorisation selects the box, records it in the session and enables the main button,
    // as a user's click would.
    authorize_option_->Selected(true, true);
    config.session().authorize_selected = true;
    UpdateMainButton(true);
  }
  // A store that is installed but incomplete starts its installing card at 50 percent.
  if (config.IsStoreInstalledNotFully()) {
    if (installing_precent_label_) {
      installing_precent_label_->SetText(fmt::format(L"{:.2f}% 正在下载{}，请稍候...", 50.0, L""));
    }
    if (installing_progress_) installing_progress_->SetValue(50);
  }
}

void InstallWindow::FillInstallOptions() {
  const InstallConfig& ic = GlobalConfig::GetInstance().options().install_config;
  install_path_ = GlobalConfig::GetInstance().session().GetInstallDirectory();
  if (install_path_edit_) install_path_edit_->SetText(install_path_);
  // Each unset choice defaults to 1, so the boxes start ticked unless the configuration turns them
  // off.
  if (start_menu_option_) start_menu_option_->Selected(ic.create_start_menu_link.value_or(1) != 0, false);
  if (desktop_link_option_) desktop_link_option_->Selected(ic.create_desktop_link.value_or(1) != 0, false);
  if (auto_start_option_) auto_start_option_->Selected(ic.auto_start_market.value_or(1) != 0, false);
}

void InstallWindow::SwitchCard(std::string_view from, std::string_view to, bool install_mode_one) {
  // Same card: nothing is resized, reported or recorded.
  if (from == to) return;
  GlobalConfig& config = GlobalConfig::GetInstance();
  const InstallerOptions& options = config.options();
  // When no required disk space is known, the custom card is 16 pixels shorter. Example: store not
  // fully installed and space unknown gives 596 - 16 - 52 = 528, or 580 - 16 - 52 = 512 with the
  // relate-engine flag.
  const int space_rows = config.session().required_disk_space.load() == 0 ? 16 : 0;
  auto set_expand = [&](const wchar_t* normal, const wchar_t* hover) {
    if (!expand_btn_) return;
    expand_btn_->SetNormalImage(normal);
    expand_btn_->SetHotImage(hover);
    expand_btn_->SetPushedImage(hover);
  };
  auto to_installing = [&] {
    if (main_display_card_) main_display_card_->SetVisible(false);
    if (install_start_card_) install_start_card_->SetVisible(false);
    if (installing_display_card_) installing_display_card_->SetVisible(true);
    if (installing_card_) {
      installing_card_->SetVisible(true);
      ResetCarouselImage();
      // The carousel timer runs only while the installing card is shown; the complete transition
      // kills it.
      SetTimer(installing_card_, kCarouselTimerId, kCarouselPeriodMs);
    }
    ReportCardImpressionEnd(kCardStart, install_mode_one);
    ReportInstallingCardImpression(true);
  };
  if (from == kCardStart && to == kCardCustom) {
    int browse_less = 0;
    if (config.IsStoreInstalledNotFully()) {
      if (browse_label_) browse_label_->SetVisible(false);
      if (browse_layout_) browse_layout_->SetVisible(false);
      browse_less = 52;
    }
    ResizeClient(664, 596 - space_rows - browse_less);
    if (main_card_) main_card_->SetBkImage(L"img/bkg_custom_install.png");
    set_expand(L"img/expand_up_btn_normal.png", L"img/expand_up_btn_hover.png");
    if (custom_install_card_) custom_install_card_->SetVisible(true);
    if (options.HasFlag(kFlagRelateEngine)) {
      if (options_panel_) options_panel_->SetVisible(false);
      ResizeClient(664, 580 - space_rows - browse_less);
    }
    ReportCustomInstallCardImpression(true);
  } else if (from == kCardCustom && to == kCardStart) {
    ResizeClient(664, 480);
    if (main_card_) main_card_->SetBkImage(L"img/bkg_main.png");
    set_expand(L"img/expand_down_btn_normal.png", L"img/expand_down_btn_hover.png");
    if (install_start_card_) install_start_card_->SetVisible(true);
    if (custom_install_card_) custom_install_card_->SetVisible(false);
    ReportCustomInstallCardImpression(false);
  } else if (from == kCardStart && to == kCardInstalling) {
    to_installing();
  } else if (from == kCardCustom && to == kCardInstalling) {
    ResizeClient(664, 480);
    if (main_card_) main_card_->SetBkImage(L"img/bkg_main.png");
    if (custom_install_card_) custom_install_card_->SetVisible(false);
    to_installing();
    ReportCustomInstallCardImpression(false);
  } else if (from == kCardInstalling && to == kCardComplete) {
    if (installing_card_) KillTimer(installing_card_, kCarouselTimerId);
    ReportCardImpressionEnd(kCardInstalling, false);
    SetCurrentCard(kCardComplete, legacy_);
    ReportInstallCompleteCardImpression(true, legacy_);
    CreateShortcuts();
    HandOffAndStop();
    return;
  }
  // current_card_ holds a raw pointer, so only the static card constants are stored, never `to`
  // itself; a `to` that matches none leaves the current card unchanged.
  if (to == kCardStart) SetCurrentCard(kCardStart);
  else if (to == kCardCustom) SetCurrentCard(kCardCustom);
  else if (to == kCardInstalling) SetCurrentCard(kCardInstalling);
  else if (to == kCardComplete) SetCurrentCard(kCardComplete);
}

void InstallWindow::OnNotify(ui::Notification& n) {
  if (n.type == ui::kNotifyTimer) {
    // The child-close timer is only honoured from the root control and is killed before Stop, so
    // it fires once.
    if (n.timer_id == kChildCloseTimerId && n.sender == root()) {
      KillTimer(root(), kChildCloseTimerId);
      Stop();
      return;
    }
    // The carousel advances one step on each tick; ShowCarouselImage wraps 4 back to 0.
    if (n.timer_id == kCarouselTimerId && n.sender == installing_card_) ShowCarouselImage(carousel_index_ + 1);
    if (n.timer_id == kDiskSpaceTimerId && n.sender == left_space_label_) RefreshDiskSpace();
    return;
  }
  if (n.type != ui::kNotifyClick) return;
  const std::string& name = n.sender_name;
  if (name == "close_btn") {
    Close(1);
  } else if (name == "mini_btn") {
    ReportCardClick(current_card(), "mini_btn");
    Minimize();
  } else if (name == "install_btn") {
    // The button is disabled before the install starts, so a second click cannot start it twice.
    if (install_btn_) install_btn_->SetEnabled(false);
    OnClickInstall();
  } else if (name == "agreement_label") {
    OnClickAgreement();
  } else if (name == "policy_label") {
    OnClickPrivacy();
  } else if (name == "expand_btn" || name == "expand_label") {
    ReportCardClick(kCardStart, "expand_btn");
    const std::string_view from = current_card();
    // The expand button toggles: from the start card it opens the custom card, from any other card
    // it asks for the start card.
    SwitchCard(from, from == kCardStart ? kCardCustom : kCardStart, install_mode_one_);
  } else if (name == "browse_btn") {
    OnClickButtonBrowse();
  } else if (name == "authorize_option") {
    OnAuthorizeChanged();
  } else if (name.starts_with("carousel_") && name.size() == 14) {
    ShowCarouselImage(name[9] - '0');
  } else if (name == "start_menu_option") {
    OnClickStartMenuOption();
  } else if (name == "desktop_link_option") {
    OnClickDesktopLinkOption();
  } else if (name == "auto_start_option") {
    OnClickAutoStartOption();
  } else if (name == "feedback_icon" || name == "feedback_label") {
    // Uses feedback_group(), which falls back to the built-in values until the backend's group
    // arrived.
    FeedbackTipBox::Show(window_handle(), current_card(), feedback_group());
    ReportCardClick(kCardInstalling, name);
  }
}

// The option boxes write the choice the install button takes over; the click comes before the
// box toggles.
void InstallWindow::OnClickStartMenuOption() {
  if (!start_menu_option_) return;
  const bool on = !start_menu_option_->IsSelected();
  // The choice is negated because the box still shows its state from before the click.
  GlobalConfig::GetInstance().session().start_menu_link_choice = on ? 1 : 0;
  ReportCardClick(kCardCustom, "start_menu_option", {{"setup", on ? "enable" : "disable"}});
}

void InstallWindow::OnClickDesktopLinkOption() {
  if (!desktop_link_option_) return;
  const bool on = !desktop_link_option_->IsSelected();
  InstallSession& session = GlobalConfig::GetInstance().session();
  session.desktop_link_choice = on ? 1 : 0;
  // Only the desktop-link box also marks the options as chosen.
  session.options_chosen = true;
  ReportCardClick(kCardCustom, "desktop_link_option", {{"setup", on ? "enable" : "disable"}});
}

void InstallWindow::OnClickAutoStartOption() {
  if (!auto_start_option_) return;
  const bool on = !auto_start_option_->IsSelected();
  GlobalConfig::GetInstance().session().auto_start_choice = on ? 1 : 0;
  ReportCardClick(kCardCustom, "auto_start_option", {{"setup", on ? "enable" : "disable"}});
}

void InstallWindow::OnAuthorizeChanged() {
  if (!authorize_option_) return;
  const bool selected = !authorize_option_->IsSelected();
  GlobalConfig::GetInstance().session().authorize_selected = selected;
  // Goes through the space check, so the listed large packages stay disabled while space is short
  // even with the box ticked.
  UpdateMainButtonForSpace(selected);
  ReportCardClick(kCardStart, "authorize_option", {{"setup", selected ? "enable" : "disable"}});
}

void InstallWindow::UpdateMainButtonForSpace(bool enable) {
  const std::string app_id = GlobalConfig::GetInstance().AppId();
  // For either listed package the button needs both the caller's enable and space_enough_; any
  // other app id takes the caller's value alone.
  for (const char* package : kSpaceCheckedPackages) {
    if (app_id == package) {
      UpdateMainButton(enable && space_enough_);
      return;
    }
  }
  UpdateMainButton(enable);
}

void InstallWindow::UpdateMainButton(bool enable) {
  const std::string_view card = current_card();
  // Only the start and custom cards have a main button to change; later cards ignore the call.
  if (card != kCardStart && card != kCardCustom) return;
  // Pressed already: the install only waits for the app's details.
  if (install_waits_for_app_detail_) return;
  SetMainButtonEnabled(enable);
  GlobalConfig& config = GlobalConfig::GetInstance();
  // App installs that are not from the SDK source shift the button text 25 pixels right.
  if (install_btn_ && config.IsAppInstall() && !config.IsSdkSource()) install_btn_->SetTextPadding({25, 0, 0, 0});
}

void InstallWindow::SetMainButtonEnabled(bool enable) {
  if (!install_btn_) return;
  // The images are resolved once, on first use, because resolving them checks files and the skin
  // archive.
  if (!install_btn_images_set_) {
    install_btn_images_set_ = true;
    const std::wstring normal = SelectMainButtonImage(L"img/main_app_btn_normal.png", L"img/main_btn_normal.png");
    const std::wstring hot = SelectMainButtonImage(L"img/main_app_btn_hover.png", L"img/main_btn_normal.png");
    install_btn_->SetDisabledImage(
        SelectMainButtonImage(L"img/main_app_btn_disable.png", L"img/main_btn_disable.png"));
    install_btn_->SetNormalImage(normal);
    install_btn_->SetHotImage(hot);
    install_btn_->SetPushedImage(hot);
  }
  install_btn_->SetEnabled(enable);
  // ARGB colours: white text when enabled, a light red when disabled.
  install_btn_->SetTextColor(0xFFFFFFFF);
  install_btn_->SetDisabledTextColor(0xFFFF9595);
}

std::wstring SelectMainButtonImage(const std::wstring& app_image, const std::wstring& default_image) {
  GlobalConfig& config = GlobalConfig::GetInstance();
  const InstallerOptions& options = config.options();
  const std::string app_id = GlobalConfig::GetInstance().AppId();
  // Lookup order: an outer resource file for this app id, then the app image inside the skin (app
  // installs not from the SDK source), then the default image.
  if (options.use_outer_resource && !app_id.empty()) {
    const std::wstring outer = GetInstallerResPath(app_id, platform::text::WideToUtf8(app_image));
    if (!outer.empty() && platform::files::Exists(outer)) {
      APP_LOG("use outer resource. {} {}", platform::text::WideToUtf8(app_image), platform::text::WideToUtf8(outer));
      return outer;
    }
  }
  if (config.IsAppInstall() && !config.IsSdkSource()) {
    if (!ui::HasSkinArchive()) {
      APP_LOG("get zip res handle failed");
    } else if (ui::SkinResourceExists(platform::text::WideToUtf8(app_image))) {
      APP_LOG("use inner app resource. {}", platform::text::WideToUtf8(app_image));
      return app_image;
    }
  }
  APP_LOG("use inner default kivo resource. {}", platform::text::WideToUtf8(default_image));
  return default_image;
}

bool IsPlainFolderName(const std::string& name) {
  // Rejects empty names, dot and dot-dot, and any character outside letters, digits, dot,
  // underscore and dash, so a separator such as in a/b gives false.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") == std::string::npos;
}

std::wstring GetInstallerResPath(const std::string& dir, const std::string& file) {
  // The app id names a folder: only a plain name does.
  if (!IsPlainFolderName(dir)) return {};
  std::wstring path = platform::machine::winpath::Join(MultiInst::GetInstance().GetTempSubPath(TempFolder::kRoot), L"installer_res");
  path = platform::machine::winpath::Join(path, platform::text::Utf8ToWide(dir));
  std::wstring name = platform::text::Utf8ToWide(file);
  // Forward slashes become backslashes, so img/app_logo.png joins as <temp
  // root>\installer_res\<app id>\img\app_logo.png.
  for (auto& c : name) {
    if (c == L'/') c = L'\\';
  }
  return platform::machine::winpath::Join(path, name);
}

void InstallWindow::ShowStartUI() {
  GlobalConfig& config = GlobalConfig::GetInstance();
  const InstallerOptions& options = config.options();
  SetCurrentCard(kCardStart, install_mode_one_);
  ReportInstallStartCardImpression(true, install_mode_one_);
  // Start time of the start card, taken after its impression is reported.
  start_card_time_ns_ = SteadyNowNs();
  const std::string app_id = GlobalConfig::GetInstance().AppId();
  if (options.use_outer_resource && config.IsAppInstall()) {
    const std::wstring icon = GetInstallerResPath(app_id, "app.ico");
    if (!icon.empty() && SetIcon(icon)) {
      APP_LOG("try set outer icon");
    } else {
      APP_LOG("try load outer icon failed");
    }
  }
  // The start card waits for the user only outside install mode one and before any continuation;
  // otherwise the install is pressed at once, with the button disabled as on a click.
  if (!install_mode_one_ && options.continue_count < 1) {
    UpdateAppArea(kCardStart);
    if (config.IsStoreInstalled()) {
      // With the store already installed there is no custom card to expand into.
      if (expand_label_) expand_label_->SetVisible(false);
      if (expand_btn_) expand_btn_->SetVisible(false);
    }
    // Without an authorise box the button keeps its skin state.
    if (authorize_option_) UpdateMainButtonForSpace(authorize_option_->IsSelected());
    if (install_start_card_) install_start_card_->SetVisible(true);
    if (custom_install_card_) custom_install_card_->SetVisible(false);
    return;
  }
  if (install_btn_) install_btn_->SetEnabled(false);
  OnClickInstall();
}

void InstallWindow::UpdateAppArea(std::string_view card) {
  GlobalConfig& config = GlobalConfig::GetInstance();
  // A store-only install shows the main logo and no app name or tips.
  if (!config.IsAppInstall()) {
    if (main_logo_card_) main_logo_card_->SetVisible(true);
    if (app_logo_card_) app_logo_card_->SetVisible(false);
    return;
  }
  if (main_logo_card_) main_logo_card_->SetVisible(false);
  if (app_logo_card_) app_logo_card_->SetVisible(true);
  // The app's name from its details, else the one the name row shows (the skin's, or what the
  // installer parameters put there).
  std::wstring name = app_name_;
  if (name.empty() && app_install_name_label_) name = app_install_name_label_->GetText();
  if (app_install_name_label_) app_install_name_label_->SetText(name);
  if (!app_install_tips_label_) return;
  if (card == kCardComplete && config.options().HasFlag(kFlagShowProgress)) {
    // Only the complete card with the show-progress flag gets the open-now tip; every other case
    // gets the install tip.
    app_install_tips_label_->SetText(fmt::format(L"点击立即打开，自动为您打开{}", name));
  } else {
    app_install_tips_label_->SetText(fmt::format(L"安装{}，在电脑端使用{}", kDefaultDisplayName, name));
  }
}

void InstallWindow::HandOffAndStop() {
  // The hand-off carries the app's type: it waits for the app's details.
  AfterAppDetail([this] {
    GlobalConfig& config = GlobalConfig::GetInstance();
    // The protocol launch is skipped when a stop is under way, when pullup_type is 0 (unset counts
    // as 1) or when the store was already launched; Stop runs in every case.
    if (!stopping() && config.options().install_config.pullup_type.value_or(1) != 0 &&
        !config.session().store_launched.load()) {
      LaunchProtocol();
    }
    Stop();
  });
}

void InstallWindow::ResetCarouselImage() {
  std::wstring image = L"img/carousel_0.png";
  const auto images = GlobalConfig::GetInstance().session().GetCarouselImages();
  bool all = !images.empty();
  // Downloaded pictures are used only when every one has arrived; one missing picture keeps the
  // built-in set.
  for (const auto& i : images) all = all && i.downloaded;
  if (all) image = images[0].local_path;
  if (display_card_) display_card_->SetBkImage(image);
}

void InstallWindow::ShowCarouselImage(int index) {
  // The old button is dimmed before index is wrapped, using the previous, already valid index.
  if (carousel_btn_[carousel_index_]) carousel_btn_[carousel_index_]->SetBkImage(L"img/carousel_disable_btn.png");
  // Wraps any integer into 0..3: -1 gives 3, 4 gives 0.
  index = ((index % 4) + 4) % 4;
  if (carousel_btn_[index]) carousel_btn_[index]->SetBkImage(L"img/carousel_enable_btn.png");
  std::wstring image = fmt::format(L"img/carousel_{}.png", index);
  const auto images = GlobalConfig::GetInstance().session().GetCarouselImages();
  bool all = !images.empty();
  for (const auto& i : images) all = all && i.downloaded;
  // A downloaded list shorter than the index falls back to the built-in picture for that slot.
  if (all && static_cast<std::size_t>(index) < images.size()) image = images[static_cast<std::size_t>(index)].local_path;
  if (display_card_) display_card_->SetBkImage(image);
  carousel_index_ = index;
}

std::wstring FormatDiskSize(std::uint64_t bytes) {
  // Binary units; the largest one not above the size is chosen. Example: 1536 bytes gives 1536 /
  // 1024 = 1.50 KB; 3 << 30 gives 3.00 GB; 512 gives 512.00 B.
  constexpr std::uint64_t kKb = 1ull << 10, kMb = 1ull << 20, kGb = 1ull << 30, kTb = 1ull << 40;
  double value = static_cast<double>(bytes);
  const wchar_t* unit = L"B";
  if (bytes >= kTb) {
    value /= static_cast<double>(kTb);
    unit = L"TB";
  } else if (bytes >= kGb) {
    value /= static_cast<double>(kGb);
    unit = L"GB";
  } else if (bytes >= kMb) {
    value /= static_cast<double>(kMb);
    unit = L"MB";
  } else if (bytes >= kKb) {
    value /= static_cast<double>(kKb);
    unit = L"KB";
  }
  return fmt::format(L"{:.2f} {}", value, unit);
}

bool IsInstalledMainVersionSupported() {
  // Without an installed store there is nothing to compare, so it counts as supported; otherwise
  // the installed main version must be at least the one shown.
  if (!GlobalConfig::GetInstance().IsStoreInstalled()) return true;
  return base::CompareVersion(MultiInst::GetInstance().GetMainVersion(), L"3.0.91.0") >= 0;
}
