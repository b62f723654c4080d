// The installer's application log: one asynchronous text log per process.
//
// Logging from anywhere:
//
//   #include "src/common/base/app_logger.h"
//   APP_LOG("download {} failed, code {}", name, code);
//
// APP_LOG takes a fmt format string (checked at compile time) and its arguments. It records the
// calling function and thread itself. The line is formatted on the caller's thread and queued;
// one writer thread appends it to <temp>\Morvane\Playnook\cobblet_install.log:
//
//   [12-10 23:34:44.007] [4812.9120][Install::DownloadWithRetry]: download x failed, code 2
//
// There are no levels. Calls before Start() and after Stop() are dropped (nothing is formatted).
// Texts are written byte for byte: pass UTF-8, convert wide strings with WideToUtf8 first. Text
// from outside the process goes in through base::LogText (src/common/base/log_text.h), and a
// line that another process or the network can repeat at will through APP_LOG_LIMITED:
//
//   APP_LOG_LIMITED("message 50005", "check environment: {}", base::LogText(text));
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <ios>
#include <map>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "libs/jobs/thread.h"
#include "platform/files/open_file.h"

// Where a log call was made. Only the function name is written into the line. The texts are
// static strings, as std::source_location gives them.
struct SourceLocation {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  const char* file = "";
  const char* function = "";

  static constexpr SourceLocation Current(
      std::source_location loc = std::source_location::current()) noexcept {
    return SourceLocation{loc.line(), loc.column(), loc.file_name(), loc.function_name()};
  }
};

class AppLogger {
 public:
  // The process-wide log. Never destroyed; a log still running at exit is stopped then.
  static AppLogger& GetInstance();

  // A separate log (tests). The installer uses GetInstance().
  AppLogger();
  ~AppLogger();
  AppLogger(const AppLogger&) = delete;
  AppLogger& operator=(const AppLogger&) = delete;

  // Folder of the log file (a Windows path). Default: <temp>\Morvane\Playnook. Takes effect
  // only before Start().
  void SetFolder(std::wstring windows_folder);

  // Opens <folder>\<name>.log with mode | out | binary, starts the writer and queues the start
  // banner. Runs once per logger; later calls (also after Stop) do nothing.
  void Start(std::string_view name, std::ios_base::openmode mode = std::ios_base::app);

  // Formats one line and queues it. Use APP_LOG rather than calling this directly.
  template <typename... Args>
  void Log(fmt::format_string<Args...> format, const SourceLocation& location,
           std::uint32_t thread_id, Args&&... args) {
    if (!enabled_.load(std::memory_order_acquire)) return;
    try {
      fmt::memory_buffer line;
      AppendLinePrefix(line, location, thread_id);
      fmt::format_to(std::back_inserter(line), format, std::forward<Args>(args)...);
      Enqueue(std::string(line.data(), line.size()));
    } catch (...) {
      // Logging never fails its caller (out of memory, a throwing formatter).
    }
  }

  // Lines of one source (a message id, say) past kSourceLinesPerSecond in one second are left
  // out. How many were is logged before the source's first line of a later second, or at Stop.
  static constexpr int kSourceLinesPerSecond = 10;
  // Sources tracked one by one; later ones share one count.
  static constexpr std::size_t kMaxSources = 64;
  template <typename... Args>
  void LogLimited(std::string_view source, fmt::format_string<Args...> format, const SourceLocation& location,
                  std::uint32_t thread_id, Args&&... args) {
    if (!enabled_.load(std::memory_order_acquire)) return;
    std::uint64_t left_out = 0;
    if (!AdmitFrom(source, &left_out)) return;
    if (left_out > 0) LogLeftOut(source, left_out, location, thread_id);
    Log(format, location, thread_id, std::forward<Args>(args)...);
  }

  // Forgets the per-source counts, so that one test's burst of a source leaves the next test's
  // lines alone (tests).
  void ResetLimitsForTesting();
  // Replaces the clock of the per-source limit (tests); an empty function restores it.
  void SetClockForTesting(std::function<std::chrono::steady_clock::time_point()> clock);

  // Queues an already formatted line (no line break) when the log runs.
  void WriteLine(std::string_view text);

  // Queues the end banner, joins the writer, writes what is left and closes the file.
  void Stop();

  bool IsRunning() const { return enabled_.load(std::memory_order_acquire); }

  // Native path of the log file; empty before Start().
  std::wstring LogFilePath() const;

  // "[MM-DD HH:MM:SS.mmm] " in local time.
  static std::string FormatTimePrefix();
  static std::string FormatTimePrefix(std::chrono::system_clock::time_point when);

  // The calling thread's id and the process id, as written into lines.
  static std::uint32_t CurrentThreadId();
  static std::uint32_t ProcessId();

  // "Install::DownloadWithRetry" from a compiler's full function signature.
  static std::string_view ShortFunctionName(std::string_view pretty);

 private:
  // "[time] [thread.process][function]: ", the part of a line before its message.
  static void AppendLinePrefix(fmt::memory_buffer& line, const SourceLocation& location,
                               std::uint32_t thread_id);
  static void AppendTime(fmt::memory_buffer& out, std::chrono::system_clock::time_point when);
  void Enqueue(std::string line);
  // Counts a line of `source`; false when it is over the limit. `left_out`: the lines of the
  // source's last second that were not logged yet, when this line starts a new second.
  bool AdmitFrom(std::string_view source, std::uint64_t* left_out);
  void LogLeftOut(std::string_view source, std::uint64_t left_out, const SourceLocation& location,
                  std::uint32_t thread_id);
  // Logs the counts still open (Stop).
  void LogAllLeftOut();
  void WriterThread();
  void WriteOut(std::deque<std::string>& lines);

  std::wstring folder_;
  std::wstring log_file_path_;
  platform::files::File log_file_;
  std::atomic<bool> enabled_{false};
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  // Logs nowhere: its own failures cannot go into this log.
  jobs::Thread writer_thread_{"application log writer", nullptr};
  std::once_flag start_once_;
  mutable std::mutex stop_mutex_;
  std::deque<std::string> pending_lines_;

  struct SourceSecond {
    std::chrono::steady_clock::time_point start;
    int lines = 0;
    std::uint64_t left_out = 0;
  };
  std::mutex sources_mutex_;
  std::function<std::chrono::steady_clock::time_point()> clock_;
  std::map<std::string, SourceSecond, std::less<>> sources_;
};

// Logs one line through the process-wide log: APP_LOG("format {}", args...).
#define APP_LOG(format, ...)                                                          \
  ::AppLogger::GetInstance().Log(format, ::SourceLocation::Current(),                 \
                                 ::AppLogger::CurrentThreadId() __VA_OPT__(, ) __VA_ARGS__)

// As APP_LOG, at most AppLogger::kSourceLinesPerSecond lines of `source` a second.
#define APP_LOG_LIMITED(source, format, ...)                                                 \
  ::AppLogger::GetInstance().LogLimited(source, format, ::SourceLocation::Current(),         \
                                        ::AppLogger::CurrentThreadId() __VA_OPT__(, ) __VA_ARGS__)
