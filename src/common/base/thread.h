// The installer's thread-start helper: that of libs/jobs (README, "Threads and jobs"), with the
// application log as the log of its failures.
#pragma once

#include <string>
#include <utility>

#include "libs/jobs/thread.h"
#include "src/common/base/task_runner.h"

namespace base {

class Thread : public jobs::Thread {
 public:
  explicit Thread(std::string name) : jobs::Thread(std::move(name), &LogJobLine) {}
};

}  // namespace base
