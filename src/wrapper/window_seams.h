// What the installer window calls of parts built later (app details and app install state).
// Each one logs what it was asked and does nothing else yet.
#pragma once

#include <string>
#include <string_view>

#include "platform/ui_kit/window.h"
#include "src/common/data/feedback_config_fetcher.h"

// The app's details (name, icon) for the app area.
void FetchAppDetailForWindow();
// The store's app install state and the installer parameters while the window runs.
void ShowAppInstallState(const std::string& event);
void ApplyInstallerParams(const std::string& app_id);
// The app install hand-off of an app-install-mode run at completion.
void CompleteAppInstall();
