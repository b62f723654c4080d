// The install worker's control end to end: a stop in each wait of the download stage (the
// component request, its pauses and its WinHttp try, the download, its retry pause and the
// fallback) ends the run cancelled within the front end's wait; pause and resume reach the
// download; the install stage runs to its end whatever the control state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "src/common/base/registry_util.h"
#include "src/common/base/retry_call.h"
#include "src/global_config.h"
#include "src/impl/install.h"
#include "tests/common/webclient/network_test_env.h"
#include "tests/src/impl/install_worker_env.h"
#include "tests/support/files.h"
#include "tests/support/wait_for.h"
#include "tools/devbackend/range_server/range_server.h"

namespace {

using namespace worker_test;

TEST_F(InstallWorkerTest, StopDuringTheFallbackIsNotLost) {
  devbackend::Faults faults;
  faults.head_status = 404;   // the segmented downloader gives up at once ...
  faults.rate_limit = 1 << 20;  // ... and the fallback takes about 3 s
  const auto& big = Set("big")[0];
  g_archives->server.AddFile("/slowfallback/PlaynookEmulator.7z", big.archive, faults);
  SetAnswer(devbackend::ClientUpdateAnswer(Set("big"), g_archives->server.Url("/slowfallback"), kVersion,
                                           "e"));
  GlobalConfig::GetInstance().MutableOptionsForTesting().install_action = 0;
  worker_ = std::make_unique<Install>(front_);
  std::atomic<int32_t> result{-1};
  std::thread run([&] { result = worker_->Main(); });
  ASSERT_TRUE(WaitFor([&] { return Gets("/slowfallback/") > 0; }, 20s));
  const auto stop_at = std::chrono::steady_clock::now();
  worker_->Stop();
  run.join();
  // The transfer itself ends: no waiting for the rest of the archive.
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 2500ms);
  EXPECT_EQ(result.load(), kInstCancelled);
  EXPECT_EQ(front_->Codes().back(), kCtrlCancelled);
  EXPECT_FALSE(fs::exists(ComponentDir() / "PlaynookEmulator.7z"));
  EXPECT_FALSE(fs::exists(ExtractDir("PlaynookEmulator")));
}

TEST_F(InstallWorkerTest, StopReachesEveryWaitOfTheWorker) {
  using devbackend::FaultKind;
  using devbackend::FaultStep;
  constexpr const char* kUpdate = "/v3/pral_client_update";
  auto requests = [&] { return net_test::SharedBackend().Requests(kUpdate); };
  int pauses = 0;  // the sleeper is copied for each pause: its count lives here
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<bool()> ready;  // the worker waits where the case wants it
    size_t update_requests;       // component requests that reached the backend, when known
  } cases[] = {
      {"component request held back",
       [&] { net_test::SharedBackend().faults().Add(kUpdate, FaultStep{FaultKind::kStall, 0, 20000, -1}); },
       [&] { return worker_->state() == kCtrlRequesting; }, SIZE_MAX},
      {"pause between component requests",
       [&] {
         net_test::SharedBackend().faults().Add(kUpdate, FaultStep{FaultKind::kStatus, 503, 0, -1});
         base::SetSleeperForTesting([&](std::chrono::milliseconds) {
           if (++pauses == 3) worker_->Stop();
         });
       },
       nullptr, 3},
      {"WinHttp try of the component request",
       [&] {
         net_test::SharedBackend().faults().Add(
             kUpdate, {FaultStep{FaultKind::kStatus, 503, 0, 15}, FaultStep{FaultKind::kStall, 0, 20000, 1}});
       },
       [&] { return requests().size() == 15; }, SIZE_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    front_ = std::make_shared<RecordingFrontEnd>();
    SetAnswer(Answer("ok"));
    c.arrange();
    worker_ = std::make_unique<Install>(front_);
    GlobalConfig::GetInstance().MutableOptionsForTesting().install_action = 0;
    std::atomic<int32_t> result{-1};
    std::thread run([&] { result = worker_->Main(); });
    auto stop_at = std::chrono::steady_clock::now();
    if (c.ready) {
      EXPECT_TRUE(WaitFor(c.ready, 20s));
      stop_at = std::chrono::steady_clock::now();
      std::thread([&] { worker_->Stop(); }).join();
    }
    run.join();
    // Within the front end's 3 s wait, as a cancel.
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 2500ms);
    EXPECT_EQ(result.load(), kInstCancelled);
    EXPECT_EQ(GlobalConfig::GetInstance().session().exit_code.load(), kInstCancelled);
    EXPECT_EQ(front_->Codes().back(), kCtrlCancelled);
    EXPECT_FALSE(ProductKeyExists());
    if (c.update_requests != SIZE_MAX) {
      EXPECT_EQ(requests().size(), c.update_requests);
    }
    for (const auto& r : requests()) EXPECT_NE(r.Header("User-Agent"), "PlaynookInstaller");
    base::SetSleeperForTesting([](std::chrono::milliseconds) {});
    net_test::SharedBackend().faults().Clear();
  }
}

// The install stage does not look at a stop: a setup program under way runs to its end, and the
// run's result is the install's.
TEST_F(InstallWorkerTest, StopDuringTheInstallStageLetsItFinish) {
  struct Case {
    const char* set;
    int32_t result;
    int32_t last_code;
    bool installed;
  } cases[] = {
      {"slowsetup", kInstSuccess, kCtrlComplete, true},
      {"slowsetupfail", kInstSetupFailed, kCtrlError, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    SetUp();
    front_ = std::make_shared<RecordingFrontEnd>();
    SetAnswer(Answer(c.set));
    worker_ = std::make_unique<Install>(front_);
    GlobalConfig::GetInstance().MutableOptionsForTesting().install_action = 0;
    std::atomic<int32_t> result{-1};
    std::thread run([&] { result = worker_->Main(); });
    const fs::path pid_file = ExtractDir("PlaynookEmulator") / "setup.pid";
    EXPECT_TRUE(WaitFor([&] { return fs::exists(pid_file); }, 20s));
    std::thread([&] { worker_->Stop(); }).join();
    run.join();
    EXPECT_TRUE(worker_->stopped());
    EXPECT_EQ(result.load(), c.result);
    EXPECT_EQ(GlobalConfig::GetInstance().session().exit_code.load(), c.result);
    EXPECT_EQ(front_->Codes().back(), c.last_code);
    // The setup program wrote its record after its wait: it was not ended.
    const json setup = json::parse(ReadFile(ExtractDir("PlaynookEmulator") / "setup_record.json"));
    EXPECT_FALSE(setup.contains("error")) << setup.dump();
    EXPECT_EQ(ProductKeyExists(), c.installed);
    EXPECT_EQ(base::RegReadString(base::kHkeyLocalMachine, kUninstallKey, L"DisplayVersion", L""),
              c.installed ? Utf8ToWide(kVersion) : L"");
  }
}

TEST_F(InstallWorkerTest, StopDuringTheRetryWaitCancels) {
  json a = Answer("ok");
  a["data"]["components"][0]["url"] = g_archives->server.Url("/missing/PlaynookEmulator.7z");
  SetAnswer(a);
  GlobalConfig::GetInstance().MutableOptionsForTesting().install_action = 0;
  worker_ = std::make_unique<Install>(front_);
  Install::SetRetrySleepForTesting([this](std::chrono::milliseconds) {
    ++sleeps_;
    std::thread([this] { worker_->Stop(); }).join();
  });
  EXPECT_EQ(worker_->Main(), kInstCancelled);
  EXPECT_EQ(sleeps_.load(), 1);
  EXPECT_EQ(Gets("/missing/"), 0u);  // no fallback
  EXPECT_EQ(front_->Codes().back(), kCtrlCancelled);
  EXPECT_FALSE(ProductKeyExists());
}

TEST_F(InstallWorkerTest, StopPauseAndResumeDuringADownload) {
  devbackend::Faults slow;
  slow.rate_limit = 1 << 20;  // the 3 MiB archive takes about 3 s
  const auto& big = Set("big")[0];
  g_archives->server.AddFile("/slow/PlaynookEmulator.7z", big.archive, slow);
  json a = devbackend::ClientUpdateAnswer(Set("big"), g_archives->server.Url("/slow"), kVersion, "e");
  SetAnswer(a);

  // Pause holds the download; resume lets it finish.
  GlobalConfig::GetInstance().MutableOptionsForTesting().install_action = 1;
  worker_ = std::make_unique<Install>(front_);
  std::atomic<int32_t> result{-1};
  std::thread run([&] { result = worker_->Main(); });
  ASSERT_TRUE(WaitFor([&] { return worker_->state() == kCtrlDownloadProgress; }, 10s));
  worker_->Pause();
  worker_->Pause();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(worker_->control_state(), kControlPaused);
  worker_->Resume();
  run.join();
  EXPECT_EQ(result.load(), kInstSuccess);

  // Stop ends the download at once with a cancel, and no fallback follows.
  SetUp();
  SetAnswer(a);
  front_ = std::make_shared<RecordingFrontEnd>();
  GlobalConfig::GetInstance().MutableOptionsForTesting().install_action = 0;
  worker_ = std::make_unique<Install>(front_);
  result = -1;
  std::thread run2([&] { result = worker_->Main(); });
  ASSERT_TRUE(WaitFor([&] { return worker_->state() == kCtrlDownloadProgress; }, 10s));
  const auto stop_at = std::chrono::steady_clock::now();
  std::thread([&] { worker_->Stop(); }).join();
  run2.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 2500ms);
  EXPECT_EQ(result.load(), kInstCancelled);
  EXPECT_EQ(sleeps_.load(), 0);
  EXPECT_EQ(front_->Codes().back(), kCtrlCancelled);
  EXPECT_TRUE(worker_->WaitForTerminalState(0ms));
}

}  // namespace
