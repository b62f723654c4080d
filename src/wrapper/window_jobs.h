// The runners of the installer window's background jobs: the picture preload, the disk refresh,
// the app's details from the backend and the app's icon. A window tracks the jobs it posts (README, "Threads and
// jobs"); they reach the window only through the UI thread's queue and a weak reference. When the
// window ends it asks them to stop (a job checks the stop between its steps, and its transfers
// end at once) and waits for them with a deadline.
#pragma once

#include <chrono>

#include "src/common/base/task_runner.h"

// One thread each.
base::TaskRunner& WindowImageRunner();
base::TaskRunner& DiskRefreshRunner();
base::TaskRunner& AppDetailRunner();
base::TaskRunner& AppIconRunner();

// Tests: waits until the jobs posted so far to the four runners ended, and the app-information
// request a disk refresh started; false when the deadline passed first.
bool WaitForWindowJobsForTesting(std::chrono::milliseconds deadline);
