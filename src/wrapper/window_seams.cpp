/*
 * Each call the installer window makes for app details or install state only writes one log line
 * naming its request, then returns.
 */
#include "src/wrapper/window_seams.h"

#include "src/common/base/app_logger.h"

void FetchAppDetailForWindow() { APP_LOG("app detail for the window (not built)"); }

void ShowAppInstallState(const std::string& event) { APP_LOG("app install state {} (not built)", event); }

void ApplyInstallerParams(const std::string& app_id) { APP_LOG("installer params for {} (not built)", app_id); }

void CompleteAppInstall() { APP_LOG("app install hand-off at completion (not built)"); }
