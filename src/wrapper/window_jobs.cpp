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

// One job at a time: a window queues at most one detail job (a newer request replaces one not
// started), behind the one running, which a newer request ends at once. No icon download runs
// here: the details never wait behind one.
base::TaskRunner& AppDetailRunner() {
  static base::TaskRunner* const runner = new base::TaskRunner("app detail", 1, 4);
  return *runner;
}

base::TaskRunner& AppIconRunner() {
  static base::TaskRunner* const runner = new base::TaskRunner("app icon", 1, 4);
  return *runner;
}

bool WaitForWindowJobsForTesting(std::chrono::milliseconds deadline) {
  const auto end = base::EndOf(deadline);
  const auto left = [&] { return base::TimeLeft(end); };
  // A disk refresh may start the app-information request, an app's details its icon: those are
  // waited for after them.
  for (base::TaskRunner* runner : {&WindowImageRunner(), &DiskRefreshRunner(), &AppDetailRunner(), &AppIconRunner()}) {
    if (!runner->WaitIdle(left())) return false;
  }
  return WaitForAppInfoRequestForTesting(left());
}
