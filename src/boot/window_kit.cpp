/*
 * Starts the window kit, gives it the skin archive once, and shows the dialog of a second
 * installer. StartKit demands a display, so both StartWindowKit and the dialog stay off where
 * there is none. The dialog shuts the kit down again only when it started the kit itself.
 */
#include "src/boot/window_kit.h"

#include <mutex>

#include "platform/resources/resources.h"
#include "platform/ui_kit/kit.h"
#include "platform/ui_kit/skin_archive.h"
#include "platform/ui_kit/window_finder.h"
#include "src/common/base/app_logger.h"
#include "src/wrapper/tiny_message_box.h"

namespace {
constexpr char kInstallWindowClass[] = "cobblet_install";
}  // namespace

namespace {
bool StartKit() {
  ui::KitOptions options;
  options.require_display = true;
  return ui::Initialize(options);
}
}  // namespace

void StartWindowKit() {
  if (!StartKit()) {
    APP_LOG("window kit not started: {}", ui::InitializeError());
    return;
  }
  APP_LOG("window kit started, video driver {}", ui::VideoDriver());
}

void PrepareWindowKit() {
  static std::once_flag once;
  // A concurrent caller waits until the first one finishes; a missing or broken archive is not
  // tried again.
  std::call_once(once, [] {
    auto zip = platform::resources::FindResource("ZIPRES", "102");
    if (!zip || zip->empty()) {
      APP_LOG("skin archive resource missing");
      return;
    }
    if (!ui::LoadSkinArchive(*zip)) APP_LOG("skin archive resource is not an archive");
  });
}

void ShowExistingInstallDialog(const std::string& sdk_product) {
  // Checked before the dialog, so a kit already started by StartWindowKit is left running
  // afterwards.
  const bool start_kit = !ui::IsInitialized();
  // Never a dialog nobody can see: without a display it is skipped.
  if (start_kit && !StartKit()) {
    APP_LOG("existing-install dialog not shown, window kit: {}", ui::InitializeError());
  } else {
    TinyMessageBox::Show(0, "none_card", message_box_cards::ExistingInstall(sdk_product), FeedbackGroupInfo{});
    if (start_kit) ui::Shutdown();
  }
  // The other installer's window is looked up by its class even when the dialog was skipped.
  if (auto other = ui::FindWindowByClass(kInstallWindowClass)) {
    if (!ui::ActivateWindow(*other)) APP_LOG("the other installer's window cannot be brought to the front");
  }
}
