// The downloader's tasks: every download, its progress and speed reports and the result callback
// of a refused start run as tracked jobs (README, "Threads and jobs") of the downloader's runner.
#pragma once

#include <chrono>

#include "src/common/base/task_runner.h"

namespace ranger {

// The runner of the downloader's tasks.
base::TaskRunner& DownloadRunner();

// How long an owner waits for its task once it has asked it to end (10 s).
std::chrono::milliseconds TaskEndDeadline();
// Test hook: replaces that deadline.
void SetTaskEndDeadlineForTesting(std::chrono::milliseconds deadline);

}  // namespace ranger
