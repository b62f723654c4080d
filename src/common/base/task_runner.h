// The installer's runner and tracked jobs: those of libs/jobs (README, "Threads and jobs"), with
// the application log as the log of their failures.
#pragma once

#include <cstddef>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "libs/jobs/newest_job.h"
#include "libs/jobs/task_runner.h"
#include "libs/jobs/tracked_jobs.h"
#include "libs/jobs/wait.h"

namespace base {

// Writes a line of libs/jobs into the application log.
void LogJobLine(jobs::Severity severity, std::string_view text, const std::source_location& where);

class TaskRunner : public jobs::TaskRunner {
 public:
  TaskRunner(std::string name, std::size_t max_threads, std::size_t max_queued)
      : jobs::TaskRunner(std::move(name), max_threads, max_queued, &LogJobLine) {}
};

using jobs::StopCheck;
// Deadline arithmetic: one the clock cannot hold from now is none.
using jobs::EndOf;
using jobs::Passed;
using jobs::TimeLeft;
template <class R = void>
using TrackedJobs = jobs::TrackedJobs<R>;
using jobs::NewestJob;

// The runner of the short background probes of start-up and first use (the environment-status
// report, the OpenGL check, the security-software detection).
TaskRunner& ProbeRunner();

}  // namespace base
