#include "platform/process/end_process.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace platform::process {

void EndProcess(int exit_code) {
  std::cout.flush();
  std::clog.flush();
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // The leak check a normal exit runs in these builds; a leak ends the process there.
  __lsan_do_leak_check();
#endif
  ::_exit(exit_code);
}

}  // namespace platform::process
