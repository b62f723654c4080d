#include "src/common/base/app_logger.h"

#include <ctime>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files/file_info.h"
#include "platform/files/folders.h"
#include "platform/files/remove.h"
#include "platform/machine/known_folders.h"
#include "platform/machine/win_path.h"
#include "platform/process/process.h"
#include "platform/text/text.h"

namespace {

constexpr std::string_view kBannerRule =
    "=================================================================";  // 65 '='

// Stops the process-wide log at exit when nobody did.
struct ExitStopper {
  ~ExitStopper() {
    AppLogger& log = AppLogger::GetInstance();
    if (log.IsRunning()) log.Stop();
  }
} g_exit_stopper;

// "%m-%d %H:%M:%S" of one second since the epoch, cached per thread: the local-time
// conversion is the costly part of a line and changes once a second.
const std::string& DateTimeText(std::time_t seconds) {
  thread_local std::time_t cached_seconds = -1;
  thread_local std::string cached_text;
  if (seconds != cached_seconds) {
    std::tm tm{};
    localtime_r(&seconds, &tm);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof(buf), "%m-%d %H:%M:%S", &tm);
    cached_text.assign(buf, n);
    cached_seconds = seconds;
  }
  return cached_text;
}

}  // namespace

AppLogger& AppLogger::GetInstance() {
  // Never destroyed: threads that outlive main may still call Log, which drops the line once
  // the log is stopped.
  static AppLogger* const instance = new AppLogger();
  return *instance;
}

AppLogger::AppLogger() = default;

AppLogger::~AppLogger() {
  if (IsRunning()) Stop();
}

void AppLogger::SetFolder(std::wstring windows_folder) {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  folder_ = std::move(windows_folder);
}

std::wstring AppLogger::LogFilePath() const {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  return log_file_path_;
}

void AppLogger::Start(std::string_view name, std::ios_base::openmode mode) {
  std::call_once(start_once_, [&] {
    namespace files = platform::files;
    std::lock_guard<std::mutex> stop_lock(stop_mutex_);
    std::wstring folder = folder_;
    if (folder.empty()) {
      folder = platform::machine::winpath::Join(
          platform::machine::winpath::Join(
              platform::machine::GetKnownFolder(platform::machine::KnownFolder::kTemp), L"Morvane"),
          L"Playnook");
    }
    const files::NativePath native_folder = files::ToNative(folder);
    files::NativePath native_file;
    if (!native_folder.empty()) {
      // Something that is not a folder (a file, a link) in the folder's place is removed.
      const files::EntryType type = files::TypeOf(native_folder);
      if (type != files::EntryType::kNotFound && type != files::EntryType::kFolder) files::RemoveTree(native_folder);
      // A folder that cannot be made shows as a log that cannot be opened below.
      if (!files::EntryExists(native_folder)) (void)files::MakeFolders(native_folder);
      native_file = native_folder / (std::string(name) + ".log");
    }
    log_file_path_ = platform::machine::winpath::Join(folder, platform::text::Utf8ToWide(name) + L".log");
    if (!native_file.empty()) {
      // Opened by its fixed name, never through a link (O_NOFOLLOW at the open itself): a link
      // planted in its place fails the open and is removed, then the name is opened afresh.
      const files::File::Mode open_mode =
          (mode & std::ios_base::app) ? files::File::Mode::kAppend : files::File::Mode::kTruncate;
      std::error_code ec;
      log_file_ = files::File::Open(native_file, open_mode, &ec);
      if (!log_file_.valid() && ec == std::errc::too_many_symbolic_link_levels) {
        files::RemoveFile(native_file);
        log_file_ = files::File::Open(native_file, open_mode);
      }
    }
    enabled_.store(true, std::memory_order_release);
    writer_thread_.Start([this] { WriterThread(); });
    WriteLine(fmt::format("\n\n{}\n{}[{}.{}] log start", kBannerRule, FormatTimePrefix(),
                          CurrentThreadId(), ProcessId()));
  });
}

void AppLogger::WriteLine(std::string_view text) {
  if (!enabled_.load(std::memory_order_acquire)) return;
  Enqueue(std::string(text));
}

// The enabled test is repeated under the lock: a line whose call raced with Stop is dropped
// rather than queued behind the end banner.
void AppLogger::Enqueue(std::string line) {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (!enabled_.load(std::memory_order_relaxed)) return;
    pending_lines_.push_back(std::move(line));
  }
  queue_cv_.notify_one();
}

// "[MM-DD HH:MM:SS.mmm] ".
void AppLogger::AppendTime(fmt::memory_buffer& out, std::chrono::system_clock::time_point when) {
  const auto ms_total =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms_total / 1000);
  int ms = static_cast<int>(ms_total % 1000);
  if (ms < 0) {  // before 1970
    ms += 1000;
    seconds -= 1;
  }
  fmt::format_to(std::back_inserter(out), "[{}.{:03}] ", DateTimeText(seconds), ms);
}

void AppLogger::AppendLinePrefix(fmt::memory_buffer& line, const SourceLocation& location,
                                 std::uint32_t thread_id) {
  // A call site passes the same function text every time: keep its short form per thread.
  thread_local const char* last_pretty = nullptr;
  thread_local std::string_view last_short;
  const char* pretty = location.function ? location.function : "";
  if (pretty != last_pretty) {
    last_short = ShortFunctionName(pretty);
    last_pretty = pretty;
  }
  AppendTime(line, std::chrono::system_clock::now());
  fmt::format_to(std::back_inserter(line), "[{}.{}][{}]: ", thread_id, ProcessId(), last_short);
}

std::string AppLogger::FormatTimePrefix() { return FormatTimePrefix(std::chrono::system_clock::now()); }

std::string AppLogger::FormatTimePrefix(std::chrono::system_clock::time_point when) {
  fmt::memory_buffer out;
  AppendTime(out, when);
  return std::string(out.data(), out.size());
}

void AppLogger::WriterThread() {
  std::deque<std::string> own;
  while (enabled_.load(std::memory_order_acquire)) {
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      queue_cv_.wait(lock, [this] {
        return !pending_lines_.empty() || !enabled_.load(std::memory_order_relaxed);
      });
      own.swap(pending_lines_);
    }
    WriteOut(own);
  }
}

// Writes a batch taken in one swap, front first: each line, its line break, then a flush, so a
// crash loses at most the lines not yet taken.
void AppLogger::WriteOut(std::deque<std::string>& lines) {
  for (std::string& line : lines) {
    line += '\n';
    // A line that cannot be written is lost: the log has nowhere to report it.
    (void)log_file_.Write(line);
  }
  lines.clear();
}

void AppLogger::SetClockForTesting(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard<std::mutex> lock(sources_mutex_);
  clock_ = std::move(clock);
}

void AppLogger::ResetLimitsForTesting() {
  std::lock_guard<std::mutex> lock(sources_mutex_);
  sources_.clear();
}

bool AppLogger::AdmitFrom(std::string_view source, std::uint64_t* left_out) {
  constexpr std::string_view kOtherSources = "other sources";
  std::lock_guard<std::mutex> lock(sources_mutex_);
  const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
  auto it = sources_.find(source);
  if (it == sources_.end()) {
    if (sources_.size() >= kMaxSources) source = kOtherSources;
    it = sources_.find(source);
    if (it == sources_.end()) it = sources_.emplace(std::string(source), SourceSecond{now, 0, 0}).first;
  }
  SourceSecond& second = it->second;
  const auto elapsed = now - second.start;
  if (elapsed >= std::chrono::seconds(1) || elapsed < decltype(elapsed)::zero()) {
    *left_out = second.left_out;
    second = SourceSecond{now, 0, 0};
  }
  if (second.lines >= kSourceLinesPerSecond) {
    ++second.left_out;
    return false;
  }
  ++second.lines;
  return true;
}

void AppLogger::LogLeftOut(std::string_view source, std::uint64_t left_out, const SourceLocation& location,
                           std::uint32_t thread_id) {
  Log("{} lines of {} left out (more than {} a second)", location, thread_id, left_out, source,
      kSourceLinesPerSecond);
}

void AppLogger::LogAllLeftOut() {
  std::vector<std::pair<std::string, std::uint64_t>> open;
  {
    std::lock_guard<std::mutex> lock(sources_mutex_);
    for (auto& [source, second] : sources_) {
      if (second.left_out > 0) open.emplace_back(source, second.left_out);
      second.left_out = 0;
    }
  }
  for (const auto& [source, left_out] : open) {
    LogLeftOut(source, left_out, SourceLocation::Current(), CurrentThreadId());
  }
}

void AppLogger::Stop() {
  LogAllLeftOut();
  std::lock_guard<std::mutex> stop_lock(stop_mutex_);
  std::string banner;
  if (log_file_.valid()) {
    banner = fmt::format("{}[{}.{}] log end\n{}", FormatTimePrefix(), CurrentThreadId(),
                         ProcessId(), kBannerRule);
  }
  {
    // The end banner goes in with the flag cleared, so it is the last line queued.
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (!banner.empty() && enabled_.load(std::memory_order_relaxed)) {
      pending_lines_.push_back(std::move(banner));
    }
    enabled_.store(false, std::memory_order_release);
  }
  queue_cv_.notify_all();
  writer_thread_.Join(std::chrono::milliseconds::max());
  if (log_file_.valid()) {
    std::deque<std::string> rest;
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      rest.swap(pending_lines_);
    }
    WriteOut(rest);
    (void)log_file_.Close();  // as a line that cannot be written: nowhere to report it
  }
}

std::uint32_t AppLogger::CurrentThreadId() {
  thread_local const std::uint32_t id = platform::process::CurrentThreadId();
  return id;
}

std::uint32_t AppLogger::ProcessId() {
  static const std::uint32_t id = platform::process::CurrentProcessId();
  return id;
}

std::string_view AppLogger::ShortFunctionName(std::string_view pretty) {
  // GCC appends " [with T = ...]" to templates.
  if (std::size_t with = pretty.find(" [with "); with != std::string_view::npos) {
    pretty = pretty.substr(0, with);
  }
  // Find the parameter list: the first '(' outside template brackets that is not part of
  // "operator()" and does not open a "(anonymous namespace)"-like scope.
  int angle = 0;
  std::size_t params = std::string_view::npos;
  for (std::size_t i = 0; i < pretty.size(); ++i) {
    const char c = pretty[i];
    if (c == '<') {
      if (pretty.substr(0, i).ends_with("operator") || pretty.substr(0, i).ends_with("operator<")) continue;
      ++angle;
    } else if (c == '>') {
      if (pretty.substr(0, i).ends_with("operator") || pretty.substr(0, i).ends_with("operator-") ||
          pretty.substr(0, i).ends_with("operator>")) continue;
      if (angle > 0) --angle;
    } else if (c == '(' && angle == 0) {
      if (pretty.substr(i).starts_with("(anonymous namespace)")) {
        i += std::string_view("(anonymous namespace)").size() - 1;
        continue;
      }
      if (pretty.substr(0, i).ends_with("operator") && pretty.substr(i).starts_with("()(")) {
        params = i + 2;
        break;
      }
      params = i;
      break;
    }
  }
  std::string_view head = pretty.substr(0, params);
  // Drop the return type: the last blank outside template brackets.
  angle = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '<') ++angle;
    else if (c == '>' && angle > 0) --angle;
    else if (c == ' ' && angle == 0 && !head.substr(0, i).ends_with("operator") &&
             !head.substr(0, i).ends_with("(anonymous")) {
      start = i + 1;
    }
  }
  head = head.substr(start);
  // Pointer or reference return types leave a '*' or '&' in front.
  while (!head.empty() && (head.front() == '*' || head.front() == '&')) head.remove_prefix(1);
  return head.empty() ? pretty : head;
}
