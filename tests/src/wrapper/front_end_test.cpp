// The front ends' inbound handlers against a real messaging peer, and the silent front end's
// stop sequence with a worker that does not end.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/process/process.h"
#include "platform/text/text.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/log_text.h"
#include "src/common/ipc/ipc_context.h"
#include "src/global_config.h"
#include "src/tool/check_environment.h"
#include "src/tool/installer_state.h"
#include "src/wrapper/install_silent.h"
#include "tests/src/wrapper/fake_worker.h"
#include "tests/support/child_process.h"
#include "tests/support/patience.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/wait_for.h"
#include "tests/support/scoped_options.h"
#include "tests/support/scoped_override.h"
#include "tests/src/log_capture.h"

namespace {

// One process runs many installs: each test starts from the same configuration.
const bool kConfigReset = test_support::ResetConfigBetweenTests() &&
                          test_support::ResetAfterEachTest(ResetInstallTaskStopForTesting);

using nlohmann::json;

// Records what the handlers hand over.
class RecordingNotify : public IInstallNotify {
 public:
  void NotifyInstallCtrl(const InstallCtrlInfo& info) override { Add({{"ctrl", info.code}, {"message", info.message ? json(*info.message) : json()}}); }
  void NotifyAppInstallCtrl(const AppInstallCtrlInfo& info) override {
    Add({{"app", info.state}, {"engine_name", info.engine_name.value_or("")}, {"game_type", info.game_type.value_or(-1)}});
  }
  void NotifyInstallerParams(const InstallerParams& p) override {
    Add({{"params", p.pseudo_protocol}, {"show", p.show ? json(*p.show) : json()}});
  }
  void OnInstallCtrl(const InstallCtrlInfo&) override {}
  void OnAppInstallCtrl(const AppInstallCtrlInfo&) override {}
  void OnUserInstallCtrl(const InstallCtrl& c) override { Add({{"user", c.code}}); }

  // Waits for the sentinel (user control 99) and for `wanted` other events, and returns the
  // others. Handlers run on threads of their own, so a dropped message can still be in its
  // handler when the sentinel arrives: with nothing wanted, a short grace follows.
  std::vector<json> TakeUntilSentinel(size_t wanted) {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait_for(lock, test_support::Patience(std::chrono::seconds(20)), [&] { return HasSentinel() && Others().size() >= wanted; });
    if (wanted == 0) cond_.wait_for(lock, std::chrono::milliseconds(300), [&] { return !Others().empty(); });
    auto out = Others();
    events_.clear();
    return out;
  }

 private:
  std::vector<json> Others() const {
    std::vector<json> out;
    for (const auto& e : events_) {
      if (e != json{{"user", 99}}) out.push_back(e);
    }
    return out;
  }
  bool HasSentinel() const {
    for (const auto& e : events_) {
      if (e == json{{"user", 99}}) return true;
    }
    return false;
  }
  void Add(json e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
    cond_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<json> events_;
};

test_support::ScopedMachine* g_machine;
std::shared_ptr<RecordingNotify> g_notify;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_machine = new test_support::ScopedMachine();
    test_log::ResetLogLimitsBetweenTests();
    AppLogger::GetInstance().Start("cobblet_install", std::ios_base::app);
    test_log::LogFile() = platform::machine::ToNativePath(AppLogger::GetInstance().LogFilePath());
    ipc::IpcContext::Instance().Init(ipc::kPralInstaller);
    g_notify = std::make_shared<RecordingNotify>();
    IInstallNotify::InitIpc(g_notify);
  }
  void TearDown() override {
    ipc::IpcContext::Instance().Uninit(false);
    g_notify.reset();  // a handler still running keeps it until it returns
    AppLogger::GetInstance().Stop();
    delete g_machine;  // and its folder
    g_machine = nullptr;
  }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Environment);

void RunPeer(const std::vector<std::string>& args) {
  std::vector<std::wstring> w;
  for (const auto& a : args) w.push_back(platform::text::Utf8ToWide(a));
  auto r = test_support::StartChild(platform::text::Utf8ToWide(IPC_PEER_PATH), w);
  ASSERT_TRUE(r.process);
  ASSERT_EQ(r.process->Wait(test_support::Patience(std::chrono::seconds(30))), 0u);
}

// Sends one message to the installer's role, then the sentinel.
std::vector<json> Deliver(int msg_id, const json& data, size_t wanted = 0) {
  RunPeer({"send", "10008", std::to_string(msg_id), data.dump(), "global", "send", "10008", "50002",
           json{{"code", 99}}.dump(), "global"});
  return g_notify->TakeUntilSentinel(wanted);
}

json AppState(const std::string& status) {
  return {{"pkgname", "p"}, {"actualPkgname", "p"}, {"percent", "1"}, {"status", status}, {"completedLength", "1"},
          {"totalLength", "2"}, {"downloadSpeed", "0"}, {"engineProgress", false}};
}

struct HandlerCase {
  const char* name;
  int msg_id;
  json data;
  std::vector<json> expected;
};

void PrintTo(const HandlerCase& c, std::ostream* os) { *os << c.name; }

class Handlers : public ::testing::TestWithParam<HandlerCase> {};

TEST_P(Handlers, HandOverWhatTheyParse) {
  EXPECT_EQ(Deliver(GetParam().msg_id, GetParam().data, GetParam().expected.size()), GetParam().expected);
}

json Without(json j, const char* key) {
  j.erase(key);
  return j;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Handlers,
    ::testing::Values(
        HandlerCase{"state_active", 50003, AppState("active"),
                    {json{{"app", "app_downloading"}, {"engine_name", "UNKNOWN"}, {"game_type", 0}}}},
        HandlerCase{"state_engine_named", 50003, [] { auto j = AppState("Installed"); j["engine_name"] = "E"; j["gameType"] = 3; return j; }(),
                    {json{{"app", "app_install_complete"}, {"engine_name", "E"}, {"game_type", 3}}}},
        HandlerCase{"state_unknown_word", 50003, AppState("downloading"), {}},
        HandlerCase{"state_without_engine_progress", 50003, Without(AppState("active"), "engineProgress"), {}},
        HandlerCase{"state_as_json_text", 50003, AppState("paused").dump(), {}},  // a payload is an object
        HandlerCase{"state_game_type_whole_float", 50003, [] { auto j = AppState("paused"); j["gameType"] = 2.0; return j; }(),
                    {json{{"app", "app_download_pause"}, {"engine_name", "UNKNOWN"}, {"game_type", 2}}}},
        HandlerCase{"ctrl_pause", 50002, json{{"code", 1}}, {json{{"user", 1}}}},
        HandlerCase{"ctrl_without_code", 50002, json{{"app_id", "x"}}, {}},
        HandlerCase{"ctrl_code_out_of_range", 50002, json{{"code", 5000000000LL}}, {}},
        HandlerCase{"ctrl_code_whole_float", 50002, json{{"code", 1.0}}, {json{{"user", 1}}}},
        HandlerCase{"ctrl_code_as_text", 50002, json{{"code", "1"}}, {}},
        HandlerCase{"params_without_show", 50004, json{{"app_id", "a"}, {"pseudo_protocol", "P://x"}},
                    {json{{"params", "P://x"}, {"show", nullptr}}}},
        HandlerCase{"params_without_protocol", 50004, json{{"app_id", "a"}}, {}},
        HandlerCase{"env_cancelled", 50005, json{{"result", 2}}, {json{{"ctrl", 10}, {"message", nullptr}}}},
        HandlerCase{"env_passed", 50005, json{{"result", 3}}, {json{{"ctrl", 9}, {"message", nullptr}}}},
        HandlerCase{"env_failed_without_msg", 50005, json{{"result", 4}}, {json{{"ctrl", 12}, {"message", nullptr}}}},
        HandlerCase{"env_failed_with_msg", 50005, json{{"result", 4}, {"msg", "m"}}, {json{{"ctrl", 12}, {"message", "m"}}}},
        HandlerCase{"env_other_result", 50005, json{{"result", 7}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The log lines after `mark` that hold `needle`.
std::vector<std::string> LogLinesWith(std::size_t mark, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(test_log::ReadLog(mark));
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

// A peer's text reaches the log on one line, cut at its bound, read back from the log file.
TEST(PeerTextInTheLog, StaysOnOneBoundedLine) {
  const std::size_t mark = test_log::Mark();
  const std::string planted = "[12-14 06:00:00.000] [1.2][user-ctrl]: stop";
  EXPECT_TRUE(Deliver(50003, AppState("downloading\n" + planted)).empty());
  ASSERT_TRUE(test_log::Logged(mark, "Ignore handle status in installer"));
  const std::string protocol = "P://" + std::string(100000, 'x');  // one argument of the peer: under 128 KiB
  EXPECT_EQ(Deliver(50004, json{{"app_id", "a"}, {"pseudo_protocol", protocol}}, 1).size(), 1u);
  ASSERT_TRUE(test_log::Logged(mark, "InstallParamsChange: "));

  for (const std::string& line : LogLinesWith(mark, "")) EXPECT_NE(line.rfind(planted, 0), 0u) << line;
  const auto status = LogLinesWith(mark, "Ignore handle status in installer");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_TRUE(status[0].ends_with("status:downloading\\n" + planted)) << status[0];
  const auto params = LogLinesWith(mark, "InstallParamsChange: ");
  ASSERT_EQ(params.size(), 1u);
  const std::string dumped = json{{"app_id", "a"}, {"pseudo_protocol", protocol}}.dump();
  const std::string note = "... (" + std::to_string(dumped.size() - base::kLogTextMax) + " of " +
                           std::to_string(dumped.size()) + " bytes left out)";
  EXPECT_TRUE(params[0].ends_with("InstallParamsChange: " + dumped.substr(0, base::kLogTextMax) + note))
      << params[0].size();
}

// A flood of one message id: within one second the log takes the limit's lines of it, and the
// next line of that id after the second says how many were left out.
TEST(PeerTextInTheLog, FloodOfOneIdIsCounted) {
  // An hour on: a second of its own, whatever earlier tests logged.
  const auto t0 = std::chrono::steady_clock::now() + std::chrono::hours(1);
  auto now = std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(t0);
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  test_support::ScopedOverride<Clock> clock([](Clock c) { AppLogger::GetInstance().SetClockForTesting(std::move(c)); },
                                            [now] { return now->load(); });
  const std::size_t mark = test_log::Mark();
  constexpr int kFlood = 100;
  std::vector<std::string> args;
  for (int i = 0; i < kFlood; ++i) {
    for (const std::string a : {"send", "10008", "50005", R"({"result":3})", "global"}) args.push_back(a);
  }
  for (const std::string a : {"send", "10008", "50002", R"({"code":99})", "global"}) args.push_back(a);
  RunPeer(args);
  // Every message of the flood was handled (each hands over its result).
  EXPECT_EQ(g_notify->TakeUntilSentinel(kFlood).size(), static_cast<std::size_t>(kFlood));
  const int limit = AppLogger::kSourceLinesPerSecond;
  EXPECT_EQ(LogLinesWith(mark, "check envrionment: ").size(), static_cast<std::size_t>(limit));

  now->store(t0 + std::chrono::seconds(1));
  EXPECT_EQ(Deliver(50005, json{{"result", 3}}, 1).size(), 1u);
  EXPECT_TRUE(test_log::Logged(mark, std::to_string(kFlood - limit) + " lines of message 50005 left out"));
  EXPECT_EQ(LogLinesWith(mark, "check envrionment: ").size(), static_cast<std::size_t>(limit + 1));
}

TEST(EnvironmentCheckTime, WorkingResultOnlyStoresTheTime) {
  const int64_t before = LastEnvironmentCheckMessageTime();
  EXPECT_TRUE(Deliver(50005, json{{"result", 1}}).empty());
  EXPECT_GT(LastEnvironmentCheckMessageTime(), before);
}

TEST(StopDownloadQuery, NotAnsweredByAnInstallerThatIsNotDownloadOnly) {
  test_support::TempDir dir;
  const auto file = dir.path() / "q.jsonl";
  RunPeer({"query", "10008", "50001", "null", "1500", "global", file.string()});
  std::ifstream in(file);
  json line = json::parse(in);
  EXPECT_NE(line["code"], 0);
  EXPECT_TRUE(line["answer"].is_null());
}

TEST(InstallerState, ReachesTheStoreSdkProcessAsJsonText) {
  test_support::TempDir dir;
  const auto record = dir.path() / "sdk.jsonl";
  std::vector<std::wstring> args;
  for (const std::string& a : std::vector<std::string>{"join", "20001", "record", record.string(), "80005", "touch", (dir.path() / "ready").string(),
                              "wait-file", (dir.path() / "stop").string(),
                              test_support::PatienceMs(std::chrono::seconds(30))}) {
    args.push_back(platform::text::Utf8ToWide(a));
  }
  auto peer = test_support::StartChild(platform::text::Utf8ToWide(IPC_PEER_PATH), args);
  ASSERT_TRUE(peer.process);
  test_support::WaitFor([&] { return std::filesystem::exists(dir.path() / "ready"); },
                        test_support::Patience(std::chrono::seconds(20)));
  SendInstallerState("start_install", "Quillbay", 7);
  SendInstallerState("end_install", "");
  json first, second;
  test_support::WaitFor([&] {
    std::ifstream in(record);
    std::string a, b;
    if (!std::getline(in, a) || !std::getline(in, b)) return false;
    first = json::parse(a);
    second = json::parse(b);
    return true;
  }, test_support::Patience(std::chrono::seconds(20)));
  std::ofstream(dir.path() / "stop") << "";
  EXPECT_EQ(peer.process->Wait(test_support::Patience(std::chrono::seconds(10))), 0u);
  ASSERT_FALSE(first.is_null());
  // Sent once per namespace; the peer listens in one of them, so each state arrives once (each
  // on its own handler thread, so in either order).
  EXPECT_EQ(first["from"], 10008);
  std::set<std::string> texts = {first["data"].get<std::string>(), second["data"].get<std::string>()};
  EXPECT_EQ(texts, (std::set<std::string>{R"({"hwnd":7,"product_id":"Quillbay","state":"start_install"})",
                                          R"({"product_id":"","state":"end_install"})"}));
}

// A worker that reports an error but never reaches a final state and ignores Stop.
class StuckWorker : public InstallImpl {
 public:
  using InstallImpl::InstallImpl;
  ~StuckWorker() override { destroyed->store(true); }
  int32_t Main() override {
    started->store(true);
    InstallCtrlInfo error;
    error.code = kCtrlError;
    NotifyFrontEnd(error);
    std::unique_lock<std::mutex> lock(*release_mutex);
    release_cond->wait(lock, [&] { return release->load(); });
    ended->store(true);
    return 0;
  }
  void Stop() override { stop_calls->fetch_add(1); }
  void Pause() override { controls->fetch_add(1); }
  void Resume() override { controls->fetch_add(1); }

  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> destroyed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> stop_calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> controls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::mutex> release_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::condition_variable> release_cond = std::make_shared<std::condition_variable>();
};

InstallCtrl StoreControl(int code) {
  InstallCtrl ctrl;
  ctrl.code = code;
  ctrl.app_id = GlobalConfig::GetInstance().options().install_config.app_id.value_or("");
  ctrl.source = GlobalConfig::GetInstance().options().sdk_product;
  return ctrl;
}

TEST(InstallSilent, StopBeforeTheTaskStartsEndsTheRunCancelled) {
  GlobalConfig::GetInstance().session().exit_code = 0;
  auto front_end = InstallSilent::Create();
  auto worker = std::make_unique<StuckWorker>(std::weak_ptr<IInstallNotify>(front_end));
  auto started = worker->started;
  auto destroyed = worker->destroyed;
  auto stop_calls = worker->stop_calls;
  front_end->SetWorker(std::move(worker));
  // The store's stop is handled before Exec starts the install task.
  front_end->OnUserInstallCtrl(StoreControl(2));
  EXPECT_EQ(stop_calls->load(), 1);
  front_end->Exec();  // starts nothing and returns
  EXPECT_FALSE(started->load());
  EXPECT_EQ(GlobalConfig::GetInstance().session().exit_code.load(), kInstCancelled);
  front_end.reset();  // no task thread is left joinable
  EXPECT_TRUE(destroyed->load());
}

TEST(InstallSilent, ControlsRacingAStuckStopNeverReachAReleasedWorker) {
  GlobalConfig::GetInstance().session().exit_code = 0;
  test_support::ScopedOverride<std::chrono::milliseconds> stop_wait(
      InstallWrapper::SetStopWaitForTesting, std::chrono::milliseconds(200), InstallWrapper::kStopWait);
  auto front_end = InstallSilent::Create();
  auto worker = std::make_unique<StuckWorker>(std::weak_ptr<IInstallNotify>(front_end));
  auto release = worker->release;
  auto ended = worker->ended;
  auto destroyed = worker->destroyed;
  auto controls = worker->controls;
  auto mutex = worker->release_mutex;
  auto cond = worker->release_cond;
  front_end->SetWorker(std::move(worker));
  std::atomic<bool> done{false};
  std::thread store([&] {
    for (int i = 0; !done; ++i) front_end->OnUserInstallCtrl(StoreControl(i % 2));
  });
  front_end->Exec();  // the worker does not end: left running with its task after the wait
  EXPECT_EQ(front_end->worker(), nullptr);  // no longer under the front end's control
  done = true;
  store.join();
  // A control that came while the stop waited was served safely; later ones are not delivered
  // at all (a resume must not undo the stop).
  const int delivered = controls->load();
  EXPECT_GT(delivered, 0);
  for (int i = 0; i < 10; ++i) front_end->OnUserInstallCtrl(StoreControl(i % 2));
  EXPECT_EQ(controls->load(), delivered);
  // A stop that did not end the install is no success.
  EXPECT_EQ(GlobalConfig::GetInstance().session().exit_code.load(), kInstCancelled);
  front_end.reset();
  EXPECT_FALSE(destroyed->load());  // its task still runs it, whoever else let go
  {
    std::lock_guard<std::mutex> lock(*mutex);
    release->store(true);
  }
  cond->notify_all();
  EXPECT_TRUE(test_support::WaitFor([&] { return destroyed->load(); }, std::chrono::seconds(5)));
  EXPECT_TRUE(ended->load());  // deleted once its task ended, never before
}

TEST(InstallSilent, StopDuringTheInstallStageWaitsForItsEnd) {
  GlobalConfig::GetInstance().session().exit_code = 0;
  test_support::ScopedOverride<std::chrono::milliseconds> stop_wait(
      InstallWrapper::SetStopWaitForTesting, std::chrono::milliseconds(200), InstallWrapper::kStopWait);
  auto front_end = InstallSilent::Create();
  // In its install stage until released; it ignores Stop.
  auto owned = std::make_unique<window_test::FakeWorker>(std::weak_ptr<IInstallNotify>(front_end), 1, false);
  window_test::FakeWorker* worker = owned.get();  // the front end keeps it while this test runs
  worker->RunInTheInstallStage();
  front_end->SetWorker(std::move(owned));
  std::thread exec([&] { front_end->Exec(); });
  EXPECT_TRUE(test_support::WaitFor([&] { return worker->main_ran.load(); }, std::chrono::seconds(5)));
  std::atomic<bool> stopped{false};
  std::thread store([&] {
    front_end->OnUserInstallCtrl(StoreControl(2));
    stopped = true;
  });
  // Well past the stop's own wait, the stop still waits for the install stage: the process must
  // not end while it writes.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_FALSE(stopped.load());
  EXPECT_EQ(worker->stops.load(), 1);
  worker->Release();
  store.join();
  exec.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(front_end->worker(), worker);  // its task ended: nothing was left running
  EXPECT_EQ(GlobalConfig::GetInstance().session().exit_code.load(), 0);  // the install's result
}

TEST(InstallSilent, StuckWorkerIsLeftRunningAndTheFrontEndEnds) {
  test_support::ScopedOverride<std::chrono::milliseconds> stop_wait(
      InstallWrapper::SetStopWaitForTesting, std::chrono::milliseconds(200), InstallWrapper::kStopWait);
  auto front_end = InstallSilent::Create();
  auto worker = std::make_unique<StuckWorker>(std::weak_ptr<IInstallNotify>(front_end));
  auto release = worker->release;
  auto ended = worker->ended;
  auto destroyed = worker->destroyed;
  auto stop_calls = worker->stop_calls;
  auto mutex = worker->release_mutex;
  auto cond = worker->release_cond;
  front_end->SetWorker(std::move(worker));
  front_end->Exec();  // returns after the bounded wait
  EXPECT_TRUE(front_end->stopping());
  EXPECT_GE(stop_calls->load(), 1);
  EXPECT_EQ(front_end->worker(), nullptr);  // left running with its task
  front_end.reset();                        // no running task is waited for or killed
  EXPECT_FALSE(ended->load());
  EXPECT_FALSE(destroyed->load());
  {
    std::lock_guard<std::mutex> lock(*mutex);
    release->store(true);
  }
  cond->notify_all();
  // The task ends and takes the worker with it: nothing is left behind (no leak).
  EXPECT_TRUE(test_support::WaitFor([&] { return destroyed->load(); }, std::chrono::seconds(5)));
  EXPECT_TRUE(ended->load());
}

}  // namespace
