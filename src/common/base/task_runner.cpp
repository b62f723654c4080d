/*
 * Passes libs/jobs log lines to the application log with their source position and calling thread,
 * and keeps one process-wide probe runner of four threads and sixteen queued jobs.
 */
#include "src/common/base/task_runner.h"

#include "src/common/base/app_logger.h"

namespace base {

void LogJobLine(jobs::Severity, std::string_view text, const std::source_location& where) {
  AppLogger::GetInstance().Log("{}", SourceLocation{where.line(), where.column(), where.file_name(), where.function_name()},
                               AppLogger::CurrentThreadId(), text);
}

TaskRunner& ProbeRunner() {
  // Built on the first call and never deleted, so it stays usable during static destruction.
  static TaskRunner* const runner = new TaskRunner("background probes", 4, 16);
  return *runner;
}

}  // namespace base
