// The analytics SDK's own log: "vintor_report.log" beside the executable, opened and written by
// one writer thread from a queue. Off for good once the SDK is initialised without debug.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <source_location>
#include <string_view>

#include "libs/jobs/log_sink.h"
#include "libs/jobs/thread.h"
#include "platform/files/open_file.h"
#include "platform/files/path.h"

namespace Vintor {

enum LogLevel : int { kLogInfo0 = 0, kLogInfo = 1, kLogWarn = 2, kLogError = 3 };

// Local time of a moment.
struct LogTime {
  int year = 0, month = 0, weekday = 0, day = 0, day_of_year = 0;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  int64_t unix_ms = 0;
  static LogTime Now();
};

struct LogRecord {
  int level = 0;
  std::string source_file;  // at most 259 characters
  std::string function;     // at most 259 characters
  int line = 0;
  uint32_t thread_id = 0;
  std::wstring message;
  LogTime time;
};

// Process-wide switches read by every logging call.
bool LoggingOff();
void SetLoggingOff();  // never cleared again
bool LoggerStopping();

class Logger {
 public:
  static constexpr uint64_t kRollOverBytes = 8ull * 1024 * 1024;

  // The logger; the first call makes it and starts the writer.
  static Logger& GetInstance();

  void Log(int level, std::string_view source_file, std::string_view function, int line,
           uint32_t thread_id, std::wstring message);

  // Moves the log file to "<path>.bak", replacing an older backup.
  static void RollOver(const platform::files::NativePath& log_path);

  const platform::files::NativePath& log_path() const { return log_path_; }

  // Formats one record as it appears in the file (without the line feed).
  static std::string FormatRecord(const LogRecord& record);

  // Stops the writer: it writes what is queued and the end line, then ends (bounded wait).
  void Shutdown(std::chrono::milliseconds wait);
  // Waits, up to `wait`, until the lines queued before the call are in the file (the SDK's stop:
  // the process may then end without its exit-time teardown). Nothing when no line was logged.
  static void Flush(std::chrono::milliseconds wait);

 private:
  Logger() = default;
  void Start();
  void WriterThread();
  void WriteRecords(std::deque<std::unique_ptr<LogRecord>>& batch);

  platform::files::NativePath log_path_;
  platform::files::File file_;  // the writer's
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<LogRecord>> queue_;
  uint64_t queued_ = 0;   // lines queued so far; guarded by mutex_
  uint64_t written_ = 0;  // lines the writer has written (or dropped) so far; guarded by mutex_
  // Logs nowhere: the log's own failure cannot be logged.
  jobs::Thread writer_{"SDK log writer", nullptr};
  bool writer_done_ = false;  // guarded by mutex_
  std::condition_variable done_cv_;  // the writer wrote a batch, or ended
};

// Lines of libs/jobs (the SDK's threads and jobs) written into this log.
void LogJobLine(jobs::Severity severity, std::string_view text, const std::source_location& where);

uint32_t CurrentThreadId();

// The name a log record gives its function: the qualified name in a __PRETTY_FUNCTION__
// text, without return type and parameters, and without the SDK's own namespace and
// anonymous namespaces ("bool Vintor::RequestStorage::Init(...)" gives
// "RequestStorage::Init"). A lambda gives the function it is written in.
constexpr std::string_view FunctionName(std::string_view pretty) {
  constexpr std::string_view kAnonymous = "(anonymous namespace)";
  std::size_t end = std::string_view::npos;
  int depth = 0;
  for (std::size_t i = 0; i < pretty.size() && end == std::string_view::npos; ++i) {
    const char c = pretty[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth > 0) --depth;
    } else if (c == '(' && depth == 0) {
      if (pretty.substr(i, kAnonymous.size()) == kAnonymous) {
        i += kAnonymous.size() - 1;
      } else {
        end = i;
      }
    }
  }
  if (end == std::string_view::npos) return pretty;
  std::size_t start = 0;
  depth = 0;
  for (std::size_t i = end; i-- > 0;) {
    const char c = pretty[i];
    if (c == '>') {
      ++depth;
    } else if (c == '<') {
      if (depth > 0) --depth;
    } else if (c == ' ' && depth == 0) {
      start = i + 1;
      break;
    }
  }
  std::string_view name = pretty.substr(start, end - start);
  for (std::string_view prefix : {std::string_view("Vintor::"), std::string_view("{anonymous}::"),
                                  std::string_view("(anonymous namespace)::")}) {
    while (name.substr(0, prefix.size()) == prefix) name.remove_prefix(prefix.size());
  }
  return name;
}
consteval std::string_view FunctionNameAtCompileTime(std::string_view pretty) { return FunctionName(pretty); }

// One line built on the caller's stack; submitted when it goes out of scope.
class LogLine {
 public:
  LogLine(int level, const char* file, std::string_view function, int line);
  ~LogLine();
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;

  LogLine& operator<<(std::string_view utf8);
  LogLine& operator<<(const char* utf8) { return *this << std::string_view(utf8 ? utf8 : ""); }
  LogLine& operator<<(const std::string& utf8) { return *this << std::string_view(utf8); }
  LogLine& operator<<(std::wstring_view wide);
  LogLine& operator<<(int64_t value);
  LogLine& operator<<(int value) { return *this << static_cast<int64_t>(value); }
  LogLine& operator<<(uint32_t value) { return *this << static_cast<int64_t>(value); }
  LogLine& operator<<(bool value) { return *this << (value ? "true" : "false"); }

 private:
  bool active_;
  int level_;
  const char* file_;
  std::string_view function_;
  int line_;
  std::wstring message_;
};

}  // namespace Vintor

#define VLOG(level) \
  ::Vintor::LogLine((level), __FILE__, ::Vintor::FunctionNameAtCompileTime(__PRETTY_FUNCTION__), __LINE__)
// A line written on behalf of `function` (a helper that logs for its callers).
#define VLOG_FOR(level, function) ::Vintor::LogLine((level), __FILE__, (function), __LINE__)
#define VLOG_INFO VLOG(::Vintor::kLogInfo)
#define VLOG_WARN VLOG(::Vintor::kLogWarn)
#define VLOG_ERROR VLOG(::Vintor::kLogError)
