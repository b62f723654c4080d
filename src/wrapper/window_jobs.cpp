#include "src/wrapper/window_jobs.h"

#include "src/impl/install_directory.h"

base::TaskRunner& WindowImageRunner() {
  static base::TaskRunner* const runner = new base::TaskRunner("window images", 1, 2);
  return *runner;
}

base::TaskRunner& DiskRefreshRunner() {
  static base::TaskRunner* const runner = new base::TaskRunner("disk refresh", 1, 2);
  return *runner;
}

// One job at a time: a later app's fetch waits behind the one before it.
base::TaskRunner& AppDetailRunner() {
  static base::TaskRunner* const runner = new base::TaskRunner("app detail", 1, 4);
  return *runner;
}

bool WaitForWindowJobsForTesting(std::chrono::milliseconds deadline) {
  const auto end = base::EndOf(deadline);
  const auto left = [&] { return base::TimeLeft(end); };
  // A disk refresh may start the app-information request: that one is waited for after it.
  for (base::TaskRunner* runner : {&WindowImageRunner(), &DiskRefreshRunner(), &AppDetailRunner()}) {
    if (!runner->WaitIdle(left())) return false;
  }
  return WaitForAppInfoRequestForTesting(left());
}
