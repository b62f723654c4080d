// The store's environment check against a real store peer (the fake store, role 40001) that
// answers the state query and sends its 50005 messages on cue, through the installer's real
// message handlers. The check's clock and pauses are the test's: each pause moves the clock to
// its deadline and runs the scenario's step, so no test waits out the check's 2 s pauses.
#include "src/tool/check_environment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/machine/machine.h"
#include "platform/process/process.h"
#include "platform/text/text.h"
#include "src/common/ipc/ipc_context.h"
#include "src/common/report/reporter.h"
#include "src/global_config.h"
#include "src/impl/install_interface.h"
#include "src/tool/auto_continue_install.h"
#include "src/common/base/app_logger.h"
#include "src/common/base/multi_inst.h"
#include "tests/src/log_capture.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/patience.h"
#include "tests/support/stuck_call.h"
#include "tests/support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int64_t kSecond = 1'000'000'000;

// The check's clock: only ever moves forward, across tests too (the working-message stamp is
// process-wide and only grows).
std::atomic<int64_t> g_now{1000 * kSecond};

// The installer's side of the 50005 messages: every result handed to the front end goes to
// the test's callback.
class ResultNotify : public IInstallNotify {
 public:
  void NotifyInstallCtrl(const InstallCtrlInfo& info) override {
    std::function<void(int32_t)> f;
    {
      std::lock_guard<std::mutex> lock(mutex);
      f = on_result;
    }
    if (f) f(info.code);
  }
  void NotifyAppInstallCtrl(const AppInstallCtrlInfo&) override {}
  void OnInstallCtrl(const InstallCtrlInfo&) override {}
  void OnAppInstallCtrl(const AppInstallCtrlInfo&) override {}
  void OnUserInstallCtrl(const InstallCtrl&) override {}
  std::mutex mutex;
  std::function<void(int32_t)> on_result;
};
std::shared_ptr<ResultNotify> g_notify;

class Environment : public test_log::Environment {
 public:
  void SetUp() override {
    test_log::Environment::SetUp();
    MultiInst::GetInstance().Init(L"Playnook");
    ipc::IpcContext::Instance().Init(ipc::kPralInstaller);
    g_notify = std::make_shared<ResultNotify>();
    IInstallNotify::InitIpc(g_notify);
  }
  void TearDown() override {
    ipc::IpcContext::Instance().Uninit(false);
    g_notify.reset();
    test_log::Environment::TearDown();
  }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Environment);

// Counts `needle` in the log after `mark`, once every line written before reached the file.
int Count(std::size_t mark, const std::string& needle) {
  static std::atomic<int> sentinel{0};
  const std::string line = "count sentinel " + std::to_string(++sentinel);
  APP_LOG("{}", line);
  EXPECT_TRUE(test_log::Logged(mark, line));
  const std::string log = test_log::ReadLog(mark);
  int n = 0;
  for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
  return n;
}

class EnvCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now += 1000 * kSecond;
    EnvCheckDeps deps;
    deps.now_ns = [] { return g_now.load(); };
    deps.sleep_until = [this](int64_t deadline) {
      if (g_now.load() < deadline) g_now = deadline;
      const int n = ++sleeps_;
      if (on_sleep_) on_sleep_(n);
    };
    deps.store_running = [this] {
      std::lock_guard<std::mutex> lock(store_mutex_);
      return store_ && store_->IsRunning();
    };
    SetEnvCheckDepsForTesting(deps);
    mark_ = test_log::Mark();
  }
  void TearDown() override {
    SetEnvCheckDepsForTesting({});
    {
      std::lock_guard<std::mutex> lock(g_notify->mutex);
      g_notify->on_result = nullptr;
    }
    std::lock_guard<std::mutex> lock(store_mutex_);
    if (store_) {
      test_support::WriteFile(dir_.path() / "end", "");
      store_->Wait(test_support::Patience(std::chrono::seconds(10)));
    }
  }

  // Starts the fake store: joins as 40001, answers the state query with `state`, then sends
  // each of `results` (50005) once its cue file "cueN" appears. Returns when it has joined.
  void StartStore(const json& state, const std::vector<int>& results = {}) {
    std::vector<std::wstring> args = {L"join", L"40001", L"answer", L"1", platform::text::Utf8ToWide(state.dump()),
                                      L"touch", (dir_.path() / "ready").wstring()};
    for (std::size_t i = 0; i < results.size(); ++i) {
      args.insert(args.end(), {L"wait-file", Cue(i + 1).wstring(), test_support::PatienceMsW(std::chrono::seconds(30)),
                               L"send", L"10008", L"50005",
                               platform::text::Utf8ToWide(json{{"result", results[i]}}.dump()), L"global"});
    }
    args.insert(args.end(),
                {L"wait-file", (dir_.path() / "end").wstring(), test_support::PatienceMsW(std::chrono::seconds(60))});
    auto started = test_support::StartChild(platform::text::Utf8ToWide(FAKE_STORE_PATH), args);
    ASSERT_TRUE(started.process);
    {
      std::lock_guard<std::mutex> lock(store_mutex_);
      store_ = std::move(started.process);
    }
    ASSERT_TRUE(test_support::WaitFor([&] { return fs::exists(dir_.path() / "ready"); },
                                    test_support::Patience(std::chrono::seconds(20))));
  }
  fs::path Cue(std::size_t n) const { return dir_.path() / ("cue" + std::to_string(n)); }

  // Lets the store send its next working message and waits until the handler stamped it.
  void DeliverWorkingMessage(std::size_t cue) {
    const int64_t before = LastEnvironmentCheckMessageTime();
    test_support::WriteFile(Cue(cue), "");
    ASSERT_TRUE(test_support::WaitFor([&] { return LastEnvironmentCheckMessageTime() != before; },
                                      test_support::Patience(std::chrono::seconds(20))));
  }

  // Runs the thread's body on this thread; returns the codes it notified.
  std::vector<int32_t> Run(bool store_was_running) {
    std::vector<int32_t> codes;
    EnvironmentCheckThread(stop_, store_was_running, [&](int32_t code) { codes.push_back(code); });
    return codes;
  }

  test_support::TempDir dir_;
  std::mutex store_mutex_;
  std::optional<platform::process::Process> store_;
  std::atomic<int> sleeps_{0};
  std::function<void(int)> on_sleep_;
  EnvCheckStop stop_;
  std::size_t mark_ = 0;
};

TEST_F(EnvCheckTest, StoreThatNeverStartsGivesCodeElevenAfterItsAttempts) {
  EXPECT_EQ(Run(false), std::vector<int32_t>{11});
  // 15 readiness attempts and 16 watch checks, a pause after each but the last.
  EXPECT_EQ(sleeps_.load(), 30);
  EXPECT_TRUE(test_log::Logged(mark_, "check env working failed to many times. notify time out"));
  EXPECT_EQ(Count(mark_, "check webview failed"), 15);
  EXPECT_EQ(Count(mark_, "process not exist"), 31);
  EXPECT_EQ(Count(mark_, "app store process exist"), 0);
}

TEST_F(EnvCheckTest, RunningStoreWithoutWorkingMessagesSkipsReadinessAndTimesOut) {
  StartStore({{"state", true}, {"webview_loaded", true}});
  EXPECT_EQ(Run(true), std::vector<int32_t>{11});
  EXPECT_EQ(sleeps_.load(), 15);
  EXPECT_TRUE(test_log::Logged(mark_, "check env working failed to many times. notify time out"));
  EXPECT_EQ(Count(mark_, "query store state failed. timestamp not match"), 16);
  EXPECT_EQ(Count(mark_, "check webview failed"), 0);
}

TEST_F(EnvCheckTest, StoreThatStartsLateEndsTheReadinessPhase) {
  on_sleep_ = [this](int n) {
    if (n == 3) StartStore({{"state", true}, {"webview_loaded", true}});
    if (n == 4) stop_.Raise();
  };
  EXPECT_TRUE(Run(false).empty());
  EXPECT_EQ(sleeps_.load(), 4);
  EXPECT_EQ(Count(mark_, "check webview failed"), 3);
  EXPECT_TRUE(test_log::Logged(mark_, "app store process exist"));
  EXPECT_EQ(Count(mark_, "check env working failed"), 1);
}

TEST_F(EnvCheckTest, StopDuringReadinessEndsBeforeTheWatch) {
  on_sleep_ = [this](int n) {
    if (n == 2) stop_.Raise();
  };
  EXPECT_TRUE(Run(false).empty());
  EXPECT_EQ(sleeps_.load(), 2);
  EXPECT_TRUE(test_log::Logged(mark_, "check webview failed"));
  EXPECT_EQ(Count(mark_, "check env working"), 0);
}

// A working message `age` old when the next watch check runs.
struct WindowCase {
  const char* name;
  int64_t age_ns;
  bool passes;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class WorkingMessageWindow : public EnvCheckTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(WorkingMessageWindow, DecidesTheWatchCheck) {
  StartStore({{"state", true}}, {1});
  on_sleep_ = [this](int n) {
    if (n == 1) {
      DeliverWorkingMessage(1);
      g_now = LastEnvironmentCheckMessageTime() + GetParam().age_ns;
    } else {
      stop_.Raise();
    }
  };
  EXPECT_TRUE(Run(true).empty());
  EXPECT_EQ(sleeps_.load(), 2);
  ASSERT_TRUE(test_log::Logged(mark_, "check env working"));
  EXPECT_EQ(Count(mark_, "check env working success"), GetParam().passes ? 1 : 0);
  EXPECT_EQ(Count(mark_, "query store state failed. timestamp not match"), GetParam().passes ? 1 : 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkingMessageWindow,
                         ::testing::Values(WindowCase{"just_inside", 2'900'000'000, true},
                                           WindowCase{"at_the_edge", 3'000'000'000, true},
                                           WindowCase{"just_outside", 3'100'000'000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EnvCheckTest, OneSuccessResetsTheFailuresInARow) {
  StartStore({{"state", true}}, {1});
  // Ten failures, a working message before the 11th check, then sixteen failures in a row.
  on_sleep_ = [this](int n) {
    if (n == 10) DeliverWorkingMessage(1);
  };
  EXPECT_EQ(Run(true), std::vector<int32_t>{11});
  // The message is fresh for the two checks that follow it (2 s apart, within 3 s); without the
  // reset, the 16th failure would come 6 checks after them.
  EXPECT_EQ(Count(mark_, "check env working success"), 2);
  EXPECT_EQ(sleeps_.load(), 27);
  EXPECT_EQ(Count(mark_, "check env working failed\n"), 26);
}

// The probes on the store's answers (a query that is answered at once).
struct ProbeCase {
  const char* name;
  std::optional<json> answer;
  bool ready;
  bool working;
  const char* logged;
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class StoreAnswer : public EnvCheckTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(StoreAnswer, DecidesBothProbes) {
  const ProbeCase& c = GetParam();
  EnvCheckDeps deps;
  deps.now_ns = [] { return g_now.load(); };
  deps.store_running = [] { return true; };
  deps.query_store_state = [&c] { return c.answer; };
  SetEnvCheckDepsForTesting(deps);
  RecordEnvironmentCheckWorkingMessage();  // a fresh working message: only the answer decides
  EXPECT_EQ(IsWebviewReady(), c.ready);
  EXPECT_EQ(IsEnvironmentCheckWorking(), c.working);
  if (*c.logged) {
    EXPECT_TRUE(test_log::Logged(mark_, c.logged));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreAnswer,
    ::testing::Values(
        ProbeCase{"ready", json{{"state", true}, {"webview_loaded", true}}, true, true, ""},
        ProbeCase{"webview_not_loaded", json{{"state", true}, {"webview_loaded", false}}, false, true,
                  "query store state failed. value invalid"},
        ProbeCase{"webview_unknown", json{{"state", true}}, false, true, "query store state failed. value invalid"},
        ProbeCase{"state_false", json{{"state", false}, {"webview_loaded", true}}, false, false,
                  "query store state failed. value invalid"},
        ProbeCase{"state_not_boolean", json{{"state", "yes"}, {"webview_loaded", true}}, false, false,
                  "query store json failed"},
        ProbeCase{"webview_not_boolean", json{{"state", true}, {"webview_loaded", 1}}, false, true,
                  "query store json failed"},
        ProbeCase{"not_an_object", json::array({true}), false, false, "query store json failed"},
        ProbeCase{"no_answer", std::nullopt, false, false, "query store state failed. not get value"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EnvCheckTest, StoreThatDoesNotAnswerFailsTheProbeAfterTheQueryWait) {
  // Joined, but no answer to the state query: the real query gives up after its wait.
  std::vector<std::wstring> args = {L"join", L"40001", L"touch", (dir_.path() / "ready").wstring(), L"wait-file",
                                    (dir_.path() / "end").wstring(),
                                    test_support::PatienceMsW(std::chrono::seconds(60))};
  auto started = test_support::StartChild(platform::text::Utf8ToWide(FAKE_STORE_PATH), args);
  ASSERT_TRUE(started.process);
  {
    std::lock_guard<std::mutex> lock(store_mutex_);
    store_ = std::move(started.process);
  }
  ASSERT_TRUE(test_support::WaitFor([&] { return fs::exists(dir_.path() / "ready"); },
                                    test_support::Patience(std::chrono::seconds(20))));
  EXPECT_FALSE(IsWebviewReady());
  EXPECT_TRUE(test_log::Logged(mark_, "query store state failed. not get value"));
}

// The first result ends the check: the task goes once, the thread is joined, and every later
// result changes nothing. Results come from the store as 50005 (3 -> 9, 2 -> 10, 4 -> 12) or
// from the check itself (11, on its own thread).
struct FirstResultCase {
  const char* name;
  std::vector<int> store_results;  // sent in this order, each after the previous was handled
  bool watch_gives_up_first;
  std::vector<int32_t> codes;  // the codes handed to the front end, in order
};

void PrintTo(const FirstResultCase& c, std::ostream* os) { *os << c.name; }

class FirstResult : public EnvCheckTest, public ::testing::WithParamInterface<FirstResultCase> {};

TEST_P(FirstResult, OnlyTheFirstCounts) {
  const FirstResultCase& c = GetParam();
  InstallerOptions& options = GlobalConfig::GetInstance().MutableOptionsForTesting();
  const InstallerOptions saved = options;
  options.flags |= kFlagRequestEnvTest;
  options.install_source_copy = R"({"app_id":"com.game"})";
  ASSERT_TRUE(SaveAutoContinueInstall());
  ASSERT_TRUE(fs::exists(platform::machine::ToNativePath(ContinueInstallTaskPath())));

  EnvironmentCheck check;
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<std::pair<int32_t, bool>> handled;  // code, handled before
  auto handle = [&](int32_t code) {
    const bool before = check.HandleFirstResult(code);
    std::lock_guard<std::mutex> lock(mutex);
    handled.emplace_back(code, before);
    cond.notify_all();
  };
  {
    std::lock_guard<std::mutex> lock(g_notify->mutex);
    g_notify->on_result = handle;
  }
  StartStore({{"state", true}}, c.store_results);
  if (!c.watch_gives_up_first) {
    // The real clock and pauses: the check waits in its 2 s pause until the stop request ends it.
    EnvCheckDeps deps;
    deps.store_running = [] { return true; };
    SetEnvCheckDepsForTesting(deps);
  }
  ASSERT_TRUE(check.Start(true, handle));
  ASSERT_FALSE(check.Start(true, handle));
  auto wait_handled = [&](std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, test_support::Patience(std::chrono::seconds(20)), [&] { return handled.size() >= n; });
  };
  if (c.watch_gives_up_first) {
    ASSERT_TRUE(wait_handled(1));
  }
  for (std::size_t i = 0; i < c.store_results.size(); ++i) {
    test_support::WriteFile(Cue(i + 1), "");
    ASSERT_TRUE(wait_handled(handled.size() + 1)) << i;
  }
  check.StopAndJoin();
  EXPECT_FALSE(check.running());
  std::vector<int32_t> codes;
  for (std::size_t i = 0; i < handled.size(); ++i) {
    codes.push_back(handled[i].first);
    EXPECT_EQ(handled[i].second, i != 0) << i;
  }
  EXPECT_EQ(codes, c.codes);
  EXPECT_FALSE(fs::exists(platform::machine::ToNativePath(ContinueInstallTaskPath())));
  EXPECT_EQ(Count(mark_, "remove continue install task file."), 1);
  EXPECT_EQ(Count(mark_, "check environment thread stoped"), 1);
  options = saved;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstResult,
    ::testing::Values(FirstResultCase{"passed_first", {3, 2, 4}, false, {9, 10, 12}},
                      FirstResultCase{"cancelled_first", {2, 3}, false, {10, 9}},
                      FirstResultCase{"failed_first", {4, 3}, false, {12, 9}},
                      FirstResultCase{"no_answer_first", {3, 4}, true, {11, 9, 12}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// An attempt held up past its time-outs: the state query does not come back (here for 10 s).
// The first result from the store, handled on the window's thread, and the window's own stop
// each wait for the check at most its stop wait; the check then ends by itself at its next
// attempt and reports nothing.
struct StuckCase {
  const char* name;
  bool first_result;  // the store's result (passed) ends the check; else the window's stop
};

void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }

class StuckQuery : public EnvCheckTest, public ::testing::WithParamInterface<StuckCase> {};

TEST_P(StuckQuery, StopWaitsAtMostItsBound) {
  auto query = std::make_shared<test_support::StuckCall>();
  EnvCheckDeps deps;
  deps.now_ns = [] { return g_now.load(); };
  deps.sleep_until = [](int64_t deadline) {
    if (g_now.load() < deadline) g_now = deadline;
  };
  deps.store_running = [] { return true; };
  deps.query_store_state = [query]() -> std::optional<json> {
    query->Enter();
    return std::nullopt;
  };
  SetEnvCheckDepsForTesting(deps);
  // The store sends its result on cue (when the row has one), and never answers the state query.
  StartStore(json::object(), GetParam().first_result ? std::vector<int>{3} : std::vector<int>{});
  // What reaches the front end: the store's result, and anything the check notifies.
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<int32_t> codes;
  auto record = [&](int32_t code) {
    std::lock_guard<std::mutex> lock(mutex);
    codes.push_back(code);
    cond.notify_all();
  };
  {
    std::lock_guard<std::mutex> lock(g_notify->mutex);
    g_notify->on_result = record;
  }
  EnvironmentCheck check;
  ASSERT_TRUE(check.Start(true, record));
  ASSERT_TRUE(query->WaitEntered(std::chrono::seconds(20)));

  const auto bound = std::chrono::milliseconds(kEnvCheckStopWaitMs);
  std::chrono::steady_clock::duration took{};
  if (GetParam().first_result) {
    test_support::WriteFile(Cue(1), "");
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(cond.wait_for(lock, std::chrono::seconds(20), [&] { return !codes.empty(); }));
    }
    ASSERT_EQ(codes.front(), 9);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(check.HandleFirstResult(codes.front()));
    took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(test_log::Logged(mark_, "check environment thread stoped"));
  } else {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(check.StopAndJoin());
    took = std::chrono::steady_clock::now() - start;
  }
  EXPECT_GE(took, bound - std::chrono::milliseconds(50));
  EXPECT_LE(took, bound + std::chrono::seconds(1));
  EXPECT_TRUE(test_log::Logged(mark_, "check environment thread still runs"));
  EXPECT_TRUE(check.running());

  // The query comes back: the check sees its stop and ends without a word to the front end.
  query->Release();
  EXPECT_TRUE(test_support::WaitFor([&] { return !check.running(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(check.StopAndJoin());
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(codes, GetParam().first_result ? std::vector<int32_t>{9} : std::vector<int32_t>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, StuckQuery,
                         ::testing::Values(StuckCase{"first_result_from_the_store", true},
                                           StuckCase{"window_stop", false}),
                         [](const auto& info) { return std::string(info.param.name); });
