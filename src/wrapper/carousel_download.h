// The carousel pictures the install source names: downloaded once at start, off the UI thread,
// into the carousel folder; the window shows them only when every one arrived.
#pragma once

#include <cstdint>
#include <string>

#include "platform/files/path.h"

// A downloaded picture larger than this, or wider or higher than kMaxCarouselPictureSide, is
// refused before anything decodes it.
inline constexpr std::uint64_t kMaxCarouselPictureBytes = 8ull << 20;
inline constexpr std::uint32_t kMaxCarouselPictureSide = 4096;

// <install-resources>\<channel id>_<app id> (or "Playnook" without an app id); empty when the
// app id is not a plain folder name.
std::wstring CarouselFolder();
// Why the file cannot be shown as a carousel picture (not a PNG or JPEG, too large), or empty.
std::string CheckCarouselPicture(const platform::files::NativePath& file);
// The download itself, on the calling thread: the folder made afresh, each picture fetched
// with the libcurl client and again with the WinHttp client when that failed.
void DownloadCarouselImages();
// Runs DownloadCarouselImages as a tracked job; WaitCarouselDownload waits for it (tests).
void StartCarouselDownload();
void WaitCarouselDownload();
