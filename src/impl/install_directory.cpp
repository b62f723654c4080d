/*
 * Chooses the install drive and the install, data and component folders, and keeps one
 * process-wide disk list that start-up and later refreshes replace. InitDefaultDirectory either
 * fetches the app information on the calling thread or leaves the drive to the disk scan. It then
 * reads the disk list with the session's required space and builds the three folders from the
 * drive, taking the install and component options only when they normalise to usable folders.
 * RefreshDiskInfo starts at most one background fetch through the AppInfoFetch singleton while the
 * session lacks app information, and rereads the disk list with the requirement known so far. The
 * list is swapped whole under g_disks_mutex and copied out by GetDiskInfoList.
 */
#include "src/impl/install_directory.h"

#include <cwctype>
#include <mutex>

#include <fmt/format.h>
#include <fmt/xchar.h>
#include <nlohmann/json.hpp>

#include "platform/files/file_info.h"
#include "platform/files/folders.h"
#include "platform/machine/machine.h"
#include "platform/machine/win_path.h"
#include "platform/text/text.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/log_text.h"
#include "src/common/base/json_reader.h"
#include "src/common/base/task_runner.h"
#include "src/events/installer_events.h"
#include "src/global_config.h"
#include "src/tool/app_info_fetcher.h"


namespace {

using platform::text::WideToUtf8;

// Only the ASCII ranges count, so a path starting with any other letter fails the drive form in
// IsUsableFolder and must then be a UNC root.
bool IsDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

std::string Letter(wchar_t c) {
  // Drive letters are ASCII, so the ANSI text is the letter itself.
  return std::string(1, static_cast<char>(c));
}

// ReadDiskList replaces the list whole and GetDiskInfoList copies it, so a reader never sees a
// half-built list.
std::mutex g_disks_mutex;
std::vector<base::DiskInfo> g_disks;  // guarded by g_disks_mutex

using AppInfoRequest = std::function<std::optional<std::string>(const std::string&)>;

// The app-information requests: at most one background request at a time, a tracked job of the
// fetch's runner that holds the session it fills.
class AppInfoFetch {
 public:
  // An empty function makes FetchNow fall back to RequestAppInfo.
  void SetRequest(AppInfoRequest request) {
    std::lock_guard lock(mutex_);
    request_ = std::move(request);
  }

  // On the calling thread.
  void FetchNow(const std::string& app_id, InstallSession& session) {
    // The request is copied under the lock and run outside it, so a slow network call never blocks
    // Start or SetRequest on mutex_.
    AppInfoRequest request;
    {
      std::lock_guard lock(mutex_);
      request = request_;
    }
    std::optional<std::string> text = request ? request(app_id) : RequestAppInfo(app_id);
    // A failed or empty answer leaves the stored app information as it was but still overwrites
    // required_disk_space with what ParseRequiredDiskSpace gives for empty text.
    const bool got = text && !text->empty();
    if (got) session.SetAppInformation(*text);
    session.required_disk_space = ParseRequiredDiskSpace(got ? *text : std::string());
  }

  // Starts a background request unless one runs.
  void Start(const std::string& app_id, std::shared_ptr<InstallSession> session) {
    std::lock_guard lock(mutex_);
    // The pending check and the post happen under the same lock, so two concurrent Start calls
    // cannot both post a job; the captured shared_ptr keeps the session alive until the job has
    // run.
    if (requests_.Pending() != 0) return;
    requests_.Post(Runner(), [this, app_id, session = std::move(session)](const base::StopCheck&) {
      FetchNow(app_id, *session);
    });
  }

  bool Wait(std::chrono::milliseconds deadline) const { return requests_.Wait(deadline); }

 private:
  static base::TaskRunner& Runner() {
    // Allocated once and never deleted, so the runner outlives static destruction; the singleton
    // below is kept the same way, which keeps the job's captured this valid.
    static auto* const runner = new base::TaskRunner("app information", 1, 1);
    return *runner;
  }

  std::mutex mutex_;  // guards request_, and Start's check with its post
  AppInfoRequest request_;
  base::TrackedJobs<> requests_;
};

AppInfoFetch& Fetch() {
  static auto* const fetch = new AppInfoFetch;
  return *fetch;
}

}  // namespace

std::wstring NormalizeFolderPath(std::wstring_view path) {
  std::wstring text(path);
  for (auto& c : text) {
    if (c == L'/') c = L'\\';
  }
  std::wstring normal = platform::machine::winpath::Normalize(text);
  // Lexical only: the drive letter keeps the case it was given in.
  if (text.size() >= 2 && text[1] == L':' && normal.size() >= 2 && normal[1] == L':') normal[0] = text[0];
  while (!normal.empty() && normal.back() == L'\\') normal.pop_back();
  // Trimming turns a drive root such as "C:\" into "C:", which is drive-relative; the separator is
  // put back so the root stays absolute.
  if (!normal.empty() && normal.back() == L':') normal.push_back(L'\\');
  return normal;
}

// Only absolute forms pass: "X:\..." or "X:/..." (a bare "X:" or "X:dir" fails) and "\\..." longer
// than two characters; an existing path must be a folder, and a missing one is created here, so a
// passing check can leave new folders on disk.
bool IsUsableFolder(const std::wstring& path) {
  if (path.empty()) return false;
  if (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == L':') {
    if (path.size() < 3 || (path[2] != L'\\' && path[2] != L'/')) return false;
  } else if (!(path.size() > 2 && path[0] == L'\\' && path[1] == L'\\')) {
    return false;  // neither a drive nor a root name
  }
  const platform::files::NativePath native = platform::files::ToNative(path);
  if (native.empty()) return false;
  if (platform::files::Exists(native)) return platform::files::IsFolder(native);
  std::error_code ec;
  if (platform::files::MakeFolders(native, &ec)) return true;
  APP_LOG("folder {} cannot be created: {}", WideToUtf8(path), ec.message());
  return false;
}

// The fallback is returned as given, neither normalised nor checked.
std::wstring ChooseFolder(const std::wstring& option, const std::wstring& fallback) {
  const std::wstring normal = NormalizeFolderPath(option);
  return IsUsableFolder(normal) ? normal : fallback;
}

// Only base::JsonError is caught; any other exception from the parsing leaves this function.
uint64_t ParseRequiredDiskSpace(const std::string& app_information) {
  try {
    const nlohmann::json info = base::ParseJson(app_information);
    const nlohmann::json& apps = base::JsonRequired(info, "apps");
    if (apps.is_null() || apps.empty()) return kDefaultRequiredDiskSpace;
    // For an object or an array the first element is taken; nlohmann::json keeps object keys
    // sorted, so for an object that is the value under the smallest key. Any other kind is used
    // itself.
    const nlohmann::json& first = apps.is_object() || apps.is_array() ? *apps.begin() : apps;
    // ext_info holds JSON as a string, so it is parsed a second time.
    const nlohmann::json ext = base::ParseJson(base::JsonString(base::JsonRequired(first, "ext_info"), "ext_info"));
    // A missing disk_space_required falls through to the default below.
    if (const nlohmann::json* required = base::JsonOptional(ext, "disk_space_required")) {
      return base::JsonNumber<uint64_t>(*required, "disk_space_required");
    }
  } catch (const base::JsonError& e) {
    APP_LOG("app information gives no disk space: {}", base::LogText(e.what()));
  }
  return kDefaultRequiredDiskSpace;
}

std::string DiskInfoListText(const std::vector<base::DiskInfo>& disks) {
  std::string text;
  for (const auto& d : disks) {
    // The separator goes only between entries; an empty list gives empty text.
    if (!text.empty()) text += " | ";
    auto yn = [](bool b) { return b ? "Y" : "N"; };
    text += fmt::format("[Root:{}][Total:{}][Free:{}][System:{}][SSD:{}][USB:{}][Enough:{}]", WideToUtf8(d.root),
                        d.total_bytes, d.free_bytes, yn(d.is_system_drive), yn(d.is_ssd), yn(d.is_usb),
                        yn(d.enough_space));
  }
  return text;
}

namespace {

// Replaces the disk list by the fixed disks sorted for `required` bytes.
void ReadDiskList(uint64_t required) {
  std::vector<base::DiskInfo> disks = base::GetDiskInfoList(required);
  base::SortDiskInfoList(disks.begin(), disks.end());
  // The scan runs outside the lock; only the swap is guarded, so readers are never held up by a
  // slow scan.
  std::lock_guard lock(g_disks_mutex);
  g_disks = std::move(disks);
}

}  // namespace

// The session must be non-null. The requirement read is the one held now: a background fetch
// started here only affects the next refresh.
void RefreshDiskInfo(const std::string& app_id, const std::shared_ptr<InstallSession>& session) {
  if (session->GetAppInformation().empty()) Fetch().Start(app_id, session);
  ReadDiskList(session->required_disk_space.load());
}

std::vector<base::DiskInfo> GetDiskInfoList() {
  std::lock_guard lock(g_disks_mutex);
  return g_disks;
}

std::pair<wchar_t, wchar_t> GetSuitableDisk(const std::wstring& option) {
  EventParams params;
  if (!option.empty()) {
    // The option's first character is taken as the drive letter, upper-cased, whatever form the
    // rest of the path has.
    const wchar_t letter = static_cast<wchar_t>(std::towupper(option[0]));
    const auto [expected, actual] = base::ChooseInstallDiskFor(letter);
    // The chosen letter follows the actual disk only for that one strategy value; the second
    // letter returned is always the expected one.
    const wchar_t chosen = actual.strategy == 10 ? actual.drive_letter : expected.drive_letter;
    APP_LOG("GetSuitableDisk expected disk:{} strategy:{} ssd_type:{} actual: disk:{} ssd_type:{} path:{}",
            Letter(expected.drive_letter), expected.strategy, expected.disk_type, Letter(actual.drive_letter),
            actual.disk_type, WideToUtf8(option));
    params = {{"disk_type", std::to_string(expected.disk_type)},
              {"disk_id", Letter(expected.drive_letter)},
              {"disk_strategy", std::to_string(expected.strategy)},
              {"disk_free_size", std::to_string(expected.free_mb)},
              {"disk_type_actual", std::to_string(actual.disk_type)},
              {"disk_id_actual", Letter(actual.drive_letter)},
              {"disk_free_size_actual", std::to_string(actual.free_mb)},
              {"cmd_line_install_directory", WideToUtf8(option)}};
    ReportDiskConfirm(params);
    return {chosen, expected.drive_letter};
  }
  // With no option, both letters of the pair are the scan's single choice.
  const base::InstallDiskChoice choice = base::ChooseInstallDisk();
  APP_LOG("GetSuitableDisk disk:{} strategy:{} ssd_type:{}", Letter(choice.drive_letter), choice.strategy,
          choice.disk_type);
  params = {{"disk_type", std::to_string(choice.disk_type)},
            {"disk_id", Letter(choice.drive_letter)},
            {"disk_strategy", std::to_string(choice.strategy)},
            {"disk_free_size", std::to_string(choice.free_mb)}};
  ReportDiskConfirm(params);
  return {choice.drive_letter, choice.drive_letter};
}

void InitDefaultDirectory(const InstallerOptions& options, InstallSession& session) {
  wchar_t drive = L'C';
  // Either a nonzero install_by_sdk or a given install folder hands the drive to GetSuitableDisk.
  const bool suitable_disk = options.install_by_sdk != 0 || !options.install_directory_option.empty();
  // The disk list is read on every path: the window and its install-to-disk report look the
  // chosen folder's drive up in it. Where the disk scan chooses the drive, start-up does not ask
  // the backend for the app's requirement: the window's refreshes do, in the background.
  if (!suitable_disk && session.GetAppInformation().empty()) {
    // A missing app id is requested as an empty string.
    Fetch().FetchNow(options.install_config.app_id.value_or(""), session);
  }
  ReadDiskList(session.required_disk_space.load());
  const std::vector<base::DiskInfo> disks = GetDiskInfoList();
  APP_LOG("[DiskInfoList]: {}", DiskInfoListText(disks));
  if (suitable_disk) {
    drive = GetSuitableDisk(options.install_directory_option).first;
  } else if (!disks.empty()) {
    // The recommended root is stored even when it is empty; C stays the drive then, as it also
    // does when the list is empty.
    session.SetRecommendedDriveRoot(disks.front().root);
    if (!disks.front().root.empty()) drive = disks.front().root[0];
  }
  // With drive D, install and data are sibling folders under D:\Program Files, and the component
  // folder below is "Component" inside the data folder.
  const std::wstring install = fmt::format(L"{}:\\Program Files\\{}\\{}", drive, L"Morvane", L"Playnook");
  const std::wstring data = fmt::format(L"{}:\\Program Files\\{}\\{}", drive, L"Morvane", L"PlaynookData");
  std::wstring component = platform::machine::winpath::Join(data, L"Component");
  // The download and install options replace their defaults only when ChooseFolder finds them
  // usable, which may create them; the data folder is never taken from an option.
  if (!options.download_directory_option.empty()) {
    component = ChooseFolder(options.download_directory_option, component);
  }
  std::wstring install_dir = install;
  if (!options.install_directory_option.empty()) {
    install_dir = ChooseFolder(options.install_directory_option, install);
  }
  session.SetInstallDirectory(install_dir);
  session.SetDataDirectory(data);
  session.SetComponentDirectory(component);
}

void InstallDirectoryHooks() { GlobalConfig::Hooks().init_default_directory = InitDefaultDirectory; }

// Waits without limit for a running background job first, so a job started under the old request
// does not fill a session after the swap.
void SetAppInfoRequestForTesting(AppInfoRequest request) {
  Fetch().Wait(std::chrono::milliseconds::max());
  Fetch().SetRequest(std::move(request));
}

bool WaitForAppInfoRequestForTesting(std::chrono::milliseconds deadline) { return Fetch().Wait(deadline); }
