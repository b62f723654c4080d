/*
 * Downloads the pictures that the session lists into one folder per app, on a single background
 * runner, and checks each file before it is marked as downloaded. StartCarouselDownload posts
 * DownloadCarouselImages as a tracked job. That job rebuilds the folder named by CarouselFolder,
 * fetches each picture through Fetch and checks it with CheckCarouselPicture. Only then does it
 * preload the picture and record its path in the session by index. WaitCarouselDownload blocks
 * until the tracked job has ended.
 */
#include "src/wrapper/carousel_download.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <array>
#include <system_error>

#include "platform/files/file_info.h"
#include "platform/files/folders.h"
#include "platform/files/open_file.h"
#include "platform/files/remove.h"
#include "platform/machine/machine.h"
#include "platform/machine/win_path.h"
#include "platform/text/text.h"
#include "platform/ui_kit/kit.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/task_runner.h"
#include "src/common/webclient/curl_client.h"
#include "src/common/webclient/response.h"
#include "src/common/webclient/winhttp_client.h"
#include "src/global_config.h"
#include "src/wrapper/install_window.h"

namespace files = platform::files;

namespace {

base::TaskRunner& CarouselRunner() {
  // Created on first use and never destroyed, so it stays usable while the process exits.
  static base::TaskRunner* const runner = new base::TaskRunner("carousel download", 1, 1);
  return *runner;
}

base::TrackedJobs<>& CarouselDownloads() {
  static auto* const downloads = new base::TrackedJobs<>;
  return *downloads;
}

// Reads four bytes as one big-endian unsigned value: 00 00 01 E0 gives 480.
std::uint32_t BigEndian32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The download of one picture into `path`: true when a whole answer arrived.
bool Fetch(const std::string& url, const std::wstring& path) {
  web_client::Response r = web_client::curl::Download(url, path, kMaxCarouselPictureBytes);
  if (!web_client::IsTransferFailed(r)) return true;
  r = web_client::winhttp::Download(url, path, kMaxCarouselPictureBytes, nullptr, std::nullopt);
  return !web_client::IsTransferFailed(r);
}

}  // namespace

std::wstring CarouselFolder() {
  const InstallConfig& ic = GlobalConfig::GetInstance().options().install_config;
  const std::string app_id = GlobalConfig::GetInstance().AppId();
  // An app id that is not a plain folder name yields an empty path, and the caller treats that as
  // no download. For channel 7 and app id "abc" the folder name is "7_abc"; a missing channel id
  // becomes 0.
  if (!app_id.empty() && !IsPlainFolderName(app_id)) return {};
  const std::wstring name =
      app_id.empty() ? L"Playnook"
                     : fmt::format(L"{}_{}", ic.channel_id.value_or(0), platform::text::Utf8ToWide(app_id));
  return platform::machine::winpath::Join(MultiInst::GetInstance().GetTempSubPath(TempFolder::kInstallResources), name);
}

std::string CheckCarouselPicture(const files::NativePath& file) {
  // Opened without following a link: only a regular file under the name is looked at.
  files::File in = files::File::Open(file, files::File::Mode::kRead);
  if (!in.valid()) return "not a regular file";
  // A size that cannot be read counts as 0 and is refused as empty.
  const std::uint64_t size = in.Size().value_or(0);
  if (size == 0) return "empty";
  if (size > kMaxCarouselPictureBytes) return "larger than " + std::to_string(kMaxCarouselPictureBytes) + " bytes";
  std::array<unsigned char, 24> head{};
  long got = 0;
  // Read may return fewer bytes than asked, so this loops until it has 24 bytes or reaches the end
  // of the file. A shorter file leaves got below 24.
  while (got < static_cast<long>(head.size())) {
    const long n = in.Read(reinterpret_cast<char*>(head.data()) + got, head.size() - static_cast<std::size_t>(got));
    if (n <= 0) break;
    got += n;
  }
  static constexpr unsigned char kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Bytes 12 to 15 hold the first chunk's type, and bytes 16 to 23 hold its width and height, as
  // the PNG format lays them out. A file under 24 bytes never takes this branch. For example, a
  // 5000 by 300 PNG returns "a PNG of 5000x300".
  if (got >= 24 && std::equal(std::begin(kPng), std::end(kPng), head.begin())) {
    if (head[12] != 'I' || head[13] != 'H' || head[14] != 'D' || head[15] != 'R') return "a PNG without its header";
    const std::uint32_t width = BigEndian32(&head[16]);
    const std::uint32_t height = BigEndian32(&head[20]);
    if (width == 0 || height == 0 || width > kMaxCarouselPictureSide || height > kMaxCarouselPictureSide) {
      return fmt::format("a PNG of {}x{}", width, height);
    }
    return {};
  }
  // Only the three leading JPEG marker bytes are checked; no dimensions are read for a JPEG.
  if (got >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return {};
  return "not a picture";
}

void DownloadCarouselImages() {
  const std::wstring folder = CarouselFolder();
  if (folder.empty()) {
    APP_LOG("[ERROR] carousel pictures not downloaded: the app id is not a folder name");
    return;
  }
  const files::NativePath native = files::ToNative(folder);
  // Whatever stands at the folder's path goes (a link is removed, never followed).
  files::RemoveTree(native);
  // The type check refuses the case where something other than a folder stands at the path after
  // creation.
  if (!files::MakeFolders(native) || files::TypeOf(native) != files::EntryType::kFolder) {
    APP_LOG("[ERROR] carousel folder not made: {}", platform::text::WideToUtf8(folder));
    return;
  }
  InstallSession& session = GlobalConfig::GetInstance().session();
  const std::vector<CarouselImage> images = session.GetCarouselImages();
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::wstring path = platform::machine::winpath::Join(folder, fmt::format(L"carousel_{}.png", i));
    const files::NativePath file = files::ToNative(path);
    // The file is removed before the fetch and again after a failed one, so a failed index never
    // leaves a file the window could show.
    files::RemoveFile(file);
    if (!Fetch(images[i].url, path)) {
      files::RemoveFile(file);
      continue;
    }
    const std::string why = CheckCarouselPicture(file);
    if (!why.empty()) {
      APP_LOG("[ERROR] carousel picture {} refused: {}", i, why);
      files::RemoveFile(file);
      continue;
    }
    // Decoded here, not in the paint that first shows it.
    ui::PreloadImage(path);
    // The session learns the path only after the check has passed, keyed by the picture's index i.
    session.SetCarouselImageDownloaded(i, path);
  }
}

void StartCarouselDownload() {
  // The job never consults its stop check, so once it starts it runs through every picture.
  if (!CarouselDownloads().Post(CarouselRunner(), [](const base::StopCheck&) { DownloadCarouselImages(); })) {
    APP_LOG("[ERROR] carousel download not started");
  }
}

// Waits with no time bound.
void WaitCarouselDownload() { CarouselDownloads().Wait(std::chrono::milliseconds::max()); }
