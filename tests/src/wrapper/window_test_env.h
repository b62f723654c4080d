// Shared pieces of the tests that run the installer window in the test process (offscreen
// driver): opening it as Exec does, a worker it controls, the dialogs it asks for, its log, and
// the program's start.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/ui_kit/kit.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_util.h"
#include "src/common/ipc/ipc_context.h"
#include "src/global_config.h"
#include "src/tool/app_info_fetcher.h"
#include "src/wrapper/install_window.h"
#include "src/wrapper/window_jobs.h"
#include "tests/src/wrapper/fake_worker.h"
#include "tests/platform/ui_kit/ui_test_env.h"
#include "tests/src/log_capture.h"
#include "tests/support/files.h"
#include "tests/support/patience.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/scoped_options.h"
#include "tests/support/wait_for.h"

namespace window_test {

// The dialogs the window asked for, answered with `answer`.
struct Dialogs {
  std::vector<MessageBoxRequest> shown;
  int answer = 1;
  Dialogs() {
    SetMessageBoxShowerForTesting([this](const MessageBoxRequest& r) {
      shown.push_back(r);
      return answer;
    });
  }
  ~Dialogs() { SetMessageBoxShowerForTesting(nullptr); }
};

// A window as Exec makes it (created, start card shown), without its modal loop.
inline std::shared_ptr<InstallWindow> OpenWindow(
    std::function<FeedbackGroupInfo()> fetch = [] { return FeedbackGroupInfo{}; }) {
  auto w = InstallWindow::Create(std::move(fetch));
  ui::CreateParams params;
  params.title = w->display_name();
  EXPECT_TRUE(w->ui::Window::Create(params)) << w->error();
  w->ShowStartUI();
  w->ShowWindow(true);
  ui::RunUntilIdle();
  return w;
}

// The options of an app install shown with one bar: the install source's app and its type, and
// `flags` besides (the check-environment and uninstall bits).
inline void AppInstallOptions(const std::string& app_id, int app_type, std::uint32_t flags) {
  InstallerOptions& o = GlobalConfig::GetInstance().MutableOptionsForTesting();
  o.flags = kFlagShowProgress | flags;
  o.install_config.app_id = app_id;
  o.install_config.app_type = app_type;
  o.install_config.client_type = 1;
  o.install_config.channel_id = 2000;
  o.install_config.pullup_type = 2;
}

// Moves the window to the installing card as the install button does, without a worker task.
inline void ToInstallingCard(InstallWindow& w) {
  w.SwitchCard(w.current_card(), kCardInstalling, false);
  ui::RunUntilIdle();
}

// The product on this machine as an install leaves it (main and engine versions, the engine's
// programs), without the store's user-interface module: installed but not fully.
inline void InstallProductWithoutStoreModule() {
  MultiInst& mi = MultiInst::GetInstance();
  ASSERT_TRUE(base::RegWriteString(base::kHkeyLocalMachine, mi.GetRegistryKey(kComponentMain), L"Version", L"3.1.0.0"));
  ASSERT_TRUE(
      base::RegWriteString(base::kHkeyLocalMachine, mi.GetRegistryKey(kComponentEmulator), L"Version", L"5.1.2.0"));
  const auto engine = platform::machine::ToNativePath(mi.GetComponentVersionPath(kComponentEmulator, true));
  for (const char* file : {"Playnook.exe", "PlaynookEmulator.exe"}) {
    ASSERT_TRUE(test_support::WriteFile(engine / file, "x"));
  }
}

// The line written into the process's log when a test starts.
inline std::string TestStartLine(const ::testing::TestInfo& test) {
  return std::string("---- test ") + test.test_suite_name() + "." + test.name();
}

// The installer's log from the running test's start on (the log is the process's, shared by
// all its tests).
// Where the log lies: in the process's machine root, taken when the log starts.
inline std::filesystem::path& LogFile() {
  static std::filesystem::path file;
  return file;
}

inline std::string LogText() {
  std::string text = test_support::ReadFile(LogFile());
  if (const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info()) {
    const std::size_t start = text.rfind(TestStartLine(*test));
    if (start != std::string::npos) text.erase(0, start);
  }
  return text;
}

// The log is written behind the caller: waits for the line.
inline bool Logged(const std::string& text) {
  return test_support::WaitFor([&] { return LogText().find(text) != std::string::npos; },
                               test_support::Patience(std::chrono::seconds(5)));
}

// Runs the window kit's loop until `done` holds or the time is up.
inline bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return test_support::WaitFor(
      [&] {
        ui::RunUntilIdle();
        return done();
      },
      timeout);
}

// The process's own machine root, where its log and its messaging context live.
inline std::filesystem::path& ProcessMachineRoot() {
  static std::filesystem::path root;
  return root;
}

inline void ReadProduct() {
  MultiInst::GetInstance().ResetForTesting();
  MultiInst::GetInstance().Init(L"Playnook");
}

// For a test that another process must reach through the messaging context: the scope runs on
// the process's machine root, where the context listens, instead of the test's own.
class OnProcessMachine {
 public:
  OnProcessMachine() {
    env_.emplace("PLAYNOOK_MACHINE", ProcessMachineRoot().c_str());
    platform::machine::ResetMachineForTesting();
    ReadProduct();
  }
  ~OnProcessMachine() {
    env_.reset();
    platform::machine::ResetMachineForTesting();
    ReadProduct();
  }
  OnProcessMachine(const OnProcessMachine&) = delete;
  OnProcessMachine& operator=(const OnProcessMachine&) = delete;

 private:
  std::optional<test_support::ScopedEnv> env_;
};

// Every test on a machine root of its own (registry, files, the product's folders read afresh),
// and its start marked in the log. The log and the messaging context stay the process's.
class MachinePerTest : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo& test) override {
    machine_.emplace();
    ReadProduct();
    AppLogger::GetInstance().WriteLine(TestStartLine(test));
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    machine_.reset();
    ReadProduct();
  }

 private:
  std::optional<test_support::ScopedMachine> machine_;
};

// The rest of main() once gtest has its arguments: the kit with the program's skin, the log,
// the product and the messaging context, as the installer starts them; then the tests.
inline int RunWindowTests() {
  if (!ui_test::StartKitWithProgramSkin()) return 1;
  AppLogger::GetInstance().Start("cobblet_install");
  LogFile() = platform::machine::ToNativePath(AppLogger::GetInstance().LogFilePath());
  test_log::ResetLogLimitsBetweenTests();
  MultiInst::GetInstance().Init(L"Playnook");
  ProcessMachineRoot() = platform::machine::MachineRoot();
  ipc::IpcContext::Instance().Init(ipc::kPralInstaller);
  ::testing::UnitTest::GetInstance()->listeners().Append(new MachinePerTest);
  test_support::ResetConfigBetweenTests();
  test_support::ResetAfterEachTest(ResetInstallTaskStopForTesting);
  // A test's window jobs (an app-detail fetch asks its backend) end before the next test.
  test_support::ResetAfterEachTest(
      [] { EXPECT_TRUE(WaitForWindowJobsForTesting(test_support::Patience(std::chrono::seconds(60)))); });
  test_support::ResetAfterEachTest(ClearAppDetailCacheForTesting);
  // The messaging handlers belong to the window that registered them first.
  test_support::ResetAfterEachTest([] {
    ipc::IpcContext::Instance().msg_handler().ClearForTesting();
    ipc::IpcContext::Instance().query_responser().ClearForTesting();
  });
  const int rc = RUN_ALL_TESTS();
  ipc::IpcContext::Instance().Uninit(false);
  ui::Shutdown();
  AppLogger::GetInstance().Stop();
  return rc;
}

}  // namespace window_test
