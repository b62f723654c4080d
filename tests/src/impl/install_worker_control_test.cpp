// The install worker's control end to end: a stop in each wait of the download stage (the
// component request, its pauses and its WinHttp try, the download, its retry pause and the
// fallback) ends the run cancelled within the front end's wait; pause and resume reach the
// download; the front end's stop and the step into the install stage are one decision, and the
// install stage runs to its end whatever the control state.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "src/common/base/registry_util.h"
#include "src/common/base/retry_call.h"
#include "src/global_config.h"
#include "src/impl/install.h"
#include "src/wrapper/install_silent.h"
#include "tests/common/webclient/network_test_env.h"
#include "tests/src/impl/install_worker_env.h"
#include "tests/support/files.h"
#include "tests/support/scoped_override.h"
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

// A worker handed to a front end: tells the test when its install task has let go of it.
class HandedInstall : public Install {
 public:
  HandedInstall(std::weak_ptr<IInstallNotify> notify, std::shared_ptr<std::atomic<bool>> gone)
      : Install(std::move(notify)), gone_(std::move(gone)) {}
  ~HandedInstall() override { *gone_ = true; }

 private:
  std::shared_ptr<std::atomic<bool>> gone_;
};

// The front end's stop and the worker's step into the install stage are one decision. A stop that
// gave up while a step before that one was slow (an archive's MD5 on a slow disk, held here) never
// lets the install begin, and no result the worker stores later replaces its 102. A stop that came
// once the install stage had begun waits for its end (the install stage does not look at a stop: a
// setup program under way runs to its end), and the run keeps the install's result. The setup
// programs take 1.5 s, well past the stop's wait.
TEST_F(InstallWorkerTest, FrontEndStopAndTheStepIntoTheInstallStage) {
  test_support::ScopedOverride<std::chrono::milliseconds> stop_wait(InstallWrapper::SetStopWaitForTesting, 200ms,
                                                                    InstallWrapper::kStopWait);
  enum class StopAt { kHeldHash, kInstallStarted };
  struct Case {
    const char* name;
    const char* set;
    StopAt stop_at;
    bool cached;     // the archive lies in the component folder before the run
    bool wrong_md5;  // the component list's MD5 is not the archive's
    int32_t result;
    int32_t last_code;
    bool installed;
  } cases[] = {
      {"MD5 of the cached archive held", "slowsetup", StopAt::kHeldHash, true, false, kInstCancelled, kCtrlCancelled,
       false},
      {"MD5 of the downloaded archive held", "slowsetup", StopAt::kHeldHash, false, false, kInstCancelled,
       kCtrlCancelled, false},
      {"MD5 of the downloaded archive held, then found different", "slowsetup", StopAt::kHeldHash, false, true,
       kInstCancelled, kCtrlCancelled, false},
      {"just after the install stage began", "slowsetup", StopAt::kInstallStarted, false, false, kInstSuccess,
       kCtrlComplete, true},
      {"just after the install stage began, its setup then failing", "slowsetupfail", StopAt::kInstallStarted, false,
       false, kInstSetupFailed, kCtrlError, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ResetInstallTaskStopForTesting();
    GlobalConfig::GetInstance().ResetProductChecksForTesting();
    front_ = std::make_shared<RecordingFrontEnd>();
    json answer = Answer(c.set);
    if (c.wrong_md5) answer["data"]["components"][0]["md5"] = std::string(32, '0');
    SetAnswer(answer);
    if (c.cached) {
      fs::create_directories(ComponentDir());
      fs::copy_file(Set(c.set)[0].archive, ComponentDir() / "PlaynookEmulator.7z");
    }
    // The first MD5 is held until the test lets it go, as a slow disk holds it.
    std::mutex mutex;
    std::condition_variable cond;
    bool held = false;
    bool released = false;
    test_support::ScopedOverride<std::function<void(const std::wstring&)>> hold_hash(
        Install::SetArchiveHashHookForTesting, [&](const std::wstring&) {
          if (c.stop_at != StopAt::kHeldHash) return;
          std::unique_lock<std::mutex> lock(mutex);
          if (held) return;
          held = true;
          cond.notify_all();
          cond.wait_for(lock, 20s, [&] { return released; });
        });
    auto release = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
      cond.notify_all();
    };

    auto front_end = InstallSilent::Create();
    auto gone = std::make_shared<std::atomic<bool>>(false);
    front_end->SetWorker(std::make_unique<HandedInstall>(front_, gone));
    InstallImpl* const worker = front_end->worker();
    const std::size_t log_mark = test_log::Mark();
    std::atomic<bool> success_logged_before_the_end{false};
    front_->on_notice = [&, worker](int32_t code) {
      if (c.stop_at != StopAt::kInstallStarted) return;
      // The stop comes just after the step into the install stage: the worker goes on once it is asked.
      if (code == kCtrlInstallStarted) {
        EXPECT_TRUE(WaitFor([&] { return worker->stopped(); }, 20s));
      }
      // The stop that waits says so before it joins the task.
      if (code == c.last_code) {
        success_logged_before_the_end = test_log::Logged(log_mark, "install_task exit, success");
      }
    };
    std::thread exec([&] { front_end->Exec(); });
    EXPECT_TRUE(WaitFor(
        [&] {
          if (c.stop_at == StopAt::kInstallStarted) {
            const auto codes = front_->Codes();
            return std::find(codes.begin(), codes.end(), kCtrlInstallStarted) != codes.end();
          }
          std::lock_guard<std::mutex> lock(mutex);
          return held;
        },
        20s));
    const auto stop_at = std::chrono::steady_clock::now();
    front_end->Stop();
    const auto stop_took = std::chrono::steady_clock::now() - stop_at;
    const int32_t code_at_stop = GlobalConfig::GetInstance().session().exit_code.load();
    const int32_t last_code_at_stop = front_->Codes().back();
    release();
    exec.join();
    front_end.reset();
    // The worker's task ends and lets go of it, whether the stop waited for it or not.
    EXPECT_TRUE(WaitFor([&] { return gone->load(); }, 20s));

    if (c.stop_at == StopAt::kHeldHash) {
      // The stop gave up after its wait, with the run cancelled.
      EXPECT_LT(stop_took, 2500ms);
      EXPECT_EQ(code_at_stop, kInstCancelled);
      EXPECT_NE(last_code_at_stop, c.last_code);
    } else {
      // The stop returned only once the install had ended.
      EXPECT_EQ(last_code_at_stop, c.last_code);
      EXPECT_TRUE(success_logged_before_the_end.load());
      // The setup program wrote its record after its wait: it was not ended.
      const json setup = json::parse(ReadFile(ExtractDir("PlaynookEmulator") / "setup_record.json"));
      EXPECT_FALSE(setup.contains("error")) << setup.dump();
    }
    EXPECT_EQ(GlobalConfig::GetInstance().session().exit_code.load(), c.result);
    EXPECT_EQ(front_->Codes().back(), c.last_code);
    EXPECT_EQ(ProductKeyExists(), c.installed);
    EXPECT_EQ(base::RegReadString(base::kHkeyLocalMachine, kUninstallKey, L"DisplayVersion", L""),
              c.installed ? Utf8ToWide(kVersion) : L"");
    if (c.stop_at == StopAt::kHeldHash) {
      // Nothing of the install stage was written.
      EXPECT_EQ(base::RegReadString(base::kHkeyLocalMachine,
                                    MultiInst::GetInstance().GetRegistryKey(kComponentMain), L"InstallPath", L""),
                L"");
      EXPECT_FALSE(fs::exists(ExtractDir("PlaynookEmulator")));
      EXPECT_FALSE(fs::exists(Native(base_ + L"\\Playnook")));
      std::error_code ec;
      for (const auto& e : fs::recursive_directory_iterator(Native(base_), ec)) {
        EXPECT_NE(e.path().filename(), "MAIN_VERSION") << e.path();
      }
    }
  }
  ResetInstallTaskStopForTesting();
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
  // A stop is final: a pause or a resume from the store after it changes nothing.
  worker_->Pause();
  worker_->Resume();
  EXPECT_TRUE(worker_->stopped());
}

}  // namespace
