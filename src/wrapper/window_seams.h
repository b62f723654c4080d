// What the installer window calls of parts built later (app details and app install state, the custom card's disk facts and folder picker, the carousel download).
// Each one logs what it was asked and does nothing else yet.
#pragma once

#include <string>
#include <string_view>

#include "platform/ui_kit/window.h"
#include "src/common/data/feedback_config_fetcher.h"

// The custom card's disk facts and folder picker.
void FillCustomCardDiskFacts();
void BrowseInstallFolder();
// The carousel pictures named by the install source.
void DownloadCarouselImagesForWindow();
