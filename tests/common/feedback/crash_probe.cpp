// A small program that starts the way the installer does as far as the crash handler goes
// (the application log, the product's folders, reporting, then the crash handler) and then
// crashes as its one argument says: "segv", "segv-thread", "stack-overflow" (on the main
// thread, a runner's thread, a base::Thread, or one of the archive tool's extraction threads:
// a decoding worker or a write-behind thread), "terminate", "unknown-address".
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "analytics_sdk/report/sdk_settings.h"
#include "platform/archive/pn7z/byte_source.h"
#include "platform/archive/pn7z/extraction_plan.h"
#include "platform/archive/pn7z/parallel_extract.h"
#include "platform/archive/pn7z/sevenzip_reader.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/task_runner.h"
#include "src/common/base/thread.h"
#include "src/common/feedback/crash_handler.h"
#include "src/common/report/report_params.h"
#include "tests/support/crash_faults.h"
#include "tests/support/seven_zip_builder.h"

using test_support::Recurse;
using test_support::WriteThroughNull;

namespace {

pn7z::ExtractionThread g_overflowing;

// Extracts a one-block archive on the archive tool's parallel path, with processors to spare
// (so the one worker writes behind itself); the thread of kind `kind` overflows its stack.
void OverflowOnAnExtractionThread(pn7z::ExtractionThread kind, const std::string& folder) {
  g_overflowing = kind;
  pn7z::SetThreadStartHookForTesting([](pn7z::ExtractionThread started) {
    if (started == g_overflowing) std::printf("%d\n", Recurse(0));
  });
  const std::string bytes = test_support::BuildSevenZip({{"a.bin", std::string(1 << 20, 'a')}});
  pn7z::MemorySource source(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  pn7z::sevenzip::Archive archive;
  pn7z::ExtractionPlan plan;
  pn7z::ExtractError error;
  std::unique_ptr<pn7z::Destination> destination;
  if (pn7z::sevenzip::ReadArchive(source, {}, &archive).status != pn7z::sevenzip::ReadStatus::kOk ||
      pn7z::MakePlan(source, archive, &plan, &error) != pn7z::PlanStatus::kOk ||
      pn7z::Destination::Open(folder, &destination)) {
    std::exit(4);
  }
  pn7z::ParallelOptions options;
  options.threads = 4;
  pn7z::MadePaths made;
  (void)pn7z::ExtractInParallel(source, plan, *destination, options, nullptr, &made);
}

}  // namespace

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
  if (mode == "stack-overflow-decoder" || mode == "stack-overflow-write-behind") {
    const char* machine = std::getenv("PLAYNOOK_MACHINE");
    OverflowOnAnExtractionThread(mode == "stack-overflow-decoder" ? pn7z::ExtractionThread::kDecoder
                                                                   : pn7z::ExtractionThread::kWriteBehind,
                                 std::string(machine ? machine : "/tmp") + "/extracted");
  }
  if (mode == "terminate") throw std::runtime_error("not caught");
  if (mode == "unknown-address") reinterpret_cast<void (*)()>(0x1234)();
  return 2;
}
