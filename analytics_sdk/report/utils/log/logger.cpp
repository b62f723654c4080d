/*
 * Writes the SDK log through one background writer. LogLine collects a message on the caller's
 * stack and, when destroyed, hands it to Logger::Log, which appends a LogRecord to a mutex-guarded
 * queue. WriterThread swaps the whole queue out, formats each record and appends it to the file,
 * moving the file to ".bak" once it passes kRollOverBytes. Two process-wide atomics gate every
 * step, so once logging is off or stopping is set, new lines are dropped. The counters queued_ and
 * written_, together with writer_done_, let Flush wait for earlier lines, and Shutdown, registered
 * at exit, stops and joins the writer within a bounded wait.
 */
#include "analytics_sdk/report/utils/log/logger.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>

#include "platform/files/change_file.h"
#include "platform/files/file_info.h"
#include "platform/files/remove.h"
#include "platform/process/process.h"
#include "platform/text/text.h"

namespace Vintor {
namespace {

constinit std::atomic<bool> g_logging_off{false};
constinit std::atomic<bool> g_stopping{false};
// Published only after the writer has started. Flush reads this pointer instead of calling
// GetInstance, so a flush never creates the logger.
constinit std::atomic<Logger*> g_logger{nullptr};  // once made

// Levels 0 and 1, and any value other than 2 or 3, all print as "Info".
const char* LevelName(int level) {
  switch (level) {
    case 2: return "Warn";
    case 3: return "Error";
    default: return "Info";
  }
}

std::string Cut(std::string_view text) {
  return std::string(text.substr(0, 259));
}

// Example: "src\\report/x.cpp" gives "x.cpp". A path with no separator is returned whole.
std::string_view AfterLastSeparator(std::string_view path) {
  size_t pos = path.find_last_of("/\\");
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

std::string FormatTime(const LogTime& t) {
  char buf[64];
  // Fixed widths keep every timestamp the same length; for example, 7 milliseconds prints as
  // "007".
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d:%03d", t.year, t.month, t.day,
                t.hour, t.minute, t.second, t.millisecond);
  return buf;
}

platform::files::NativePath ExecutableFolder() {
  return platform::process::CurrentExeNativePath().parent_path();
}

}  // namespace

// Splits one clock reading into local fields, so the milliseconds always belong to the same
// second. Weekday and day_of_year are shifted to start at 1, so Sunday gives weekday 1.
LogTime LogTime::Now() {
  auto now = std::chrono::system_clock::now();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  LogTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.weekday = tm.tm_wday + 1;
  t.day = tm.tm_mday;
  t.day_of_year = tm.tm_yday + 1;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  t.millisecond = static_cast<int>(ms % 1000);
  t.unix_ms = ms;
  return t;
}

bool LoggingOff() { return g_logging_off.load(std::memory_order_acquire); }
void SetLoggingOff() { g_logging_off.store(true, std::memory_order_release); }
bool LoggerStopping() { return g_stopping.load(std::memory_order_acquire); }

uint32_t CurrentThreadId() {
  // A hash of the standard thread id cut to 32 bits. It stays the same within one thread, but it
  // is not the operating system's thread number.
  return static_cast<uint32_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

Logger& Logger::GetInstance() {
  // Never destroyed: the writer may still run while the process exits.
  static Logger* instance = [] {
    auto* logger = new Logger();
    logger->Start();
    g_logger.store(logger, std::memory_order_release);
    std::atexit([] { GetInstance().Shutdown(std::chrono::milliseconds(500)); });
    return logger;
  }();
  return *instance;
}

void Logger::Start() {
  log_path_ = ExecutableFolder() / "vintor_report.log";
  const bool started = writer_.Start([this] {
    try {
      WriterThread();
    } catch (...) {
      // The log's own failure cannot be logged: it ends the log, never the process.
      SetLoggingOff();
      std::lock_guard<std::mutex> lock(mutex_);
      writer_done_ = true;
      done_cv_.notify_all();
    }
  });
  // A writer that never started would never set writer_done_. Setting it here keeps Flush from
  // waiting for lines no one will write.
  if (!started) {
    std::lock_guard<std::mutex> lock(mutex_);
    writer_done_ = true;
  }
  // Calls Log on this object directly, because GetInstance is still inside its initialiser at this
  // point.
  Log(0, __FILE__, "Vintor::Logger::Start", __LINE__, CurrentThreadId(), L"Start...");
}

void Logger::Log(int level, std::string_view source_file, std::string_view function, int line,
                 uint32_t thread_id, std::wstring message) {
  if (LoggingOff() || LoggerStopping()) return;
  auto record = std::make_unique<LogRecord>();
  record->level = level;
  record->source_file = Cut(source_file);
  record->function = Cut(function);
  record->line = line;
  record->thread_id = thread_id;
  record->message = std::move(message);
  // The timestamp is taken when the line is queued, not when it is written.
  record->time = LogTime::Now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(record));
    // queued_ is raised under the same lock as the push, so a snapshot taken by Flush matches the
    // records actually queued.
    ++queued_;
  }
  cv_.notify_one();
}

std::string Logger::FormatRecord(const LogRecord& r) {
  std::string prefix(512, '\0');
  // snprintf returns the full length it wanted, and the resize keeps only what fits. For example,
  // a 600-byte prefix is cut to 511 bytes.
  int n = std::snprintf(prefix.data(), prefix.size(), " [tid=%d][%s][%s:%s@:%d] ",
                        static_cast<int>(r.thread_id), LevelName(r.level),
                        std::string(AfterLastSeparator(r.source_file)).c_str(), r.function.c_str(),
                        r.line);
  // A prefix that does not fit is cut at the buffer's end.
  prefix.resize(n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), prefix.size() - 1));
  return FormatTime(r.time) + prefix + platform::text::WideToUtf8(r.message);
}

void Logger::WriteRecords(std::deque<std::unique_ptr<LogRecord>>& batch) {
  for (auto& record : batch) {
    // A line that cannot be written is lost; the log has nowhere to report it.
    (void)file_.Write(FormatRecord(*record) + "\r\n");
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every record in the batch is counted, failed writes included, so a lost line does not hold
    // Flush until its timeout.
    written_ += batch.size();
  }
  done_cv_.notify_all();
  batch.clear();
}

void Logger::WriterThread() {
  file_ = platform::files::File::Open(log_path_, platform::files::File::Mode::kAppend);
  for (;;) {
    std::deque<std::unique_ptr<LogRecord>> batch;
    {
      // The wait runs in one-second slices and rechecks both conditions, so a missed wake-up
      // delays a line by at most a second.
      std::unique_lock<std::mutex> lock(mutex_);
      while (!LoggerStopping() && queue_.empty()) cv_.wait_for(lock, std::chrono::seconds(1));
      // The swap takes every queued record at once and leaves an empty queue for producers while
      // the file is written outside the lock.
      batch.swap(queue_);
    }
    WriteRecords(batch);
    // Once stopping is set, the loop ends before the size check; a final rollover check happens
    // after the end line.
    if (LoggerStopping()) break;
    const std::optional<uint64_t> size = file_.Size();
    if (size && *size > kRollOverBytes) {
      (void)file_.Close();
      RollOver(log_path_);
      file_ = platform::files::File::Open(log_path_, platform::files::File::Mode::kTruncate);
    }
  }
  {
    // Writes records queued between the last swap and the stop.
    std::deque<std::unique_ptr<LogRecord>> rest;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      rest.swap(queue_);
    }
    WriteRecords(rest);
  }
  (void)file_.Write(FormatTime(LogTime::Now()) + " End...\r\n");
  if (file_.valid()) (void)file_.Close();
  const std::optional<uint64_t> size = platform::files::FileSize(log_path_);
  if (size && *size > kRollOverBytes) RollOver(log_path_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    writer_done_ = true;
  }
  done_cv_.notify_all();
}

// The old backup is removed only when a log exists to take its place. If the rename fails, the log
// stays where it is.
void Logger::RollOver(const platform::files::NativePath& log_path) {
  platform::files::NativePath backup = log_path;
  backup += ".bak";
  if (platform::files::Exists(log_path)) platform::files::RemoveFile(backup);
  (void)platform::files::Rename(log_path, backup);
}

void Logger::Shutdown(std::chrono::milliseconds wait) {
  // The notify happens under the mutex because the writer checks LoggerStopping while holding it,
  // so the wake-up cannot fall between its check and its wait.
  g_stopping.store(true, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cv_.notify_all();
  }
  writer_.Join(wait);
}

void Logger::Flush(std::chrono::milliseconds wait) {
  Logger* const logger = g_logger.load(std::memory_order_acquire);
  if (!logger) return;
  std::unique_lock<std::mutex> lock(logger->mutex_);
  // This snapshot fixes which lines the call waits for; lines logged afterwards do not extend the
  // wait.
  const uint64_t queued = logger->queued_;
  logger->cv_.notify_one();
  logger->done_cv_.wait_for(lock, wait, [&] { return logger->written_ >= queued || logger->writer_done_; });
}

void LogJobLine(jobs::Severity severity, std::string_view text, const std::source_location& where) {
  // Every job severity other than kError is written as a warning.
  LogLine(severity == jobs::Severity::kError ? kLogError : kLogWarn, where.file_name(), FunctionName(where.function_name()),
          static_cast<int>(where.line()))
      << text;
}

// active_ decides once whether the stream operators collect text; the destructor checks both
// switches again before submitting.
LogLine::LogLine(int level, const char* file, std::string_view function, int line)
    : active_(!LoggingOff() && !LoggerStopping()),
      level_(level),
      file_(file),
      function_(function),
      line_(line) {
  if (active_) message_.reserve(512);
}

LogLine::~LogLine() {
  if (!active_ || LoggingOff() || LoggerStopping()) return;
  // The first line submitted creates the logger and starts its writer.
  Logger::GetInstance().Log(level_, file_, function_, line_, CurrentThreadId(), std::move(message_));
}

LogLine& LogLine::operator<<(std::string_view utf8) {
  if (active_) message_ += platform::text::Utf8ToWide(utf8);
  return *this;
}

LogLine& LogLine::operator<<(std::wstring_view wide) {
  if (active_) message_ += wide;
  return *this;
}

LogLine& LogLine::operator<<(int64_t value) {
  if (active_) message_ += std::to_wstring(value);
  return *this;
}

}  // namespace Vintor
