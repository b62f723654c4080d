#include "src/wrapper/window_seams.h"

#include "src/common/base/app_logger.h"

void FillCustomCardDiskFacts() { APP_LOG("custom card disk facts (not built)"); }

void BrowseInstallFolder() { APP_LOG("browse install folder (not built)"); }

void DownloadCarouselImagesForWindow() { APP_LOG("carousel download (not built)"); }

