// A small program that starts the way the installer does as far as the crash handler goes
// (the application log, the product's folders, reporting, then the crash handler) and then
// crashes as its one argument says: "segv", "segv-thread", "stack-overflow" (on the main
// thread, a runner's thread or a base::Thread), "terminate", "unknown-address".
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "analytics_sdk/report/sdk_settings.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/task_runner.h"
#include "src/common/base/thread.h"
#include "src/common/feedback/crash_handler.h"
#include "src/common/report/report_params.h"
#include "tests/support/crash_faults.h"

using test_support::Recurse;
using test_support::WriteThroughNull;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string mode = argv[1];
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);

  AppLogger::GetInstance().Start("cobblet_install");
  MultiInst::GetInstance().Init(L"Playnook");
  if (const char* key = std::getenv("PLAYNOOK_ANALYTICS_RSA_PUBLIC_KEY_FILE")) {
    std::ifstream in(key);
    std::ostringstream pem;
    pem << in.rdbuf();
    Vintor::SetRsaPublicKeyPem(pem.str());
  }
  cobblet_report::InitReporter();
  if (!feedback::InstallCrashHandler()) return 3;

  if (mode == "segv") WriteThroughNull();
  if (mode == "segv-thread") std::thread(WriteThroughNull).join();
  if (mode == "stack-overflow") std::printf("%d\n", Recurse(0));
  if (mode == "stack-overflow-runner") {
    static auto* runner = new base::TaskRunner("crash probe", 1, 1);
    runner->Post([] { std::printf("%d\n", Recurse(0)); });
    runner->Shutdown(std::chrono::seconds(30));
  }
  if (mode == "stack-overflow-thread") {
    static auto* thread = new base::Thread("crash probe");
    thread->Start([] { std::printf("%d\n", Recurse(0)); });
    thread->Join(std::chrono::seconds(30));
  }
  if (mode == "terminate") throw std::runtime_error("not caught");
  if (mode == "unknown-address") reinterpret_cast<void (*)()>(0x1234)();
  return 2;
}
