// Following the store's environment check after the hand-over: the three install flags the
// store is told about, the two probes of the store's state (query 1 to the store's role) and
// the thread that runs them: first until the store's user interface is loaded, then watching
// that the check keeps sending its working message (50005 with result 1), giving up with code
// 11 after 16 failed watch checks in a row.
//
// The clock, the pauses and the store-process test are replaceable, so tests drive the thread
// through its attempts without waiting for them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "src/common/base/task_runner.h"
#include "src/common/ipc/ipc_query.h"

struct EnvCheckOptions {
  bool is_show_progress = false;
  bool is_relate_engine = false;
  bool is_request_envtest = false;
};
void to_json(nlohmann::json& j, const EnvCheckOptions& options);

// From bits 2, 1 and 0 of the configuration's flag word.
EnvCheckOptions GetEnvCheckOptions();

// The store's answer to the state query.
struct StoreState {
  bool state = false;
  std::optional<bool> webview_loaded;
};
// state required, both booleans (base::JsonError otherwise).
void from_json(const nlohmann::json& j, StoreState& state);

// The store's role answers the state query within this time.
inline constexpr int64_t kStoreStateQueryTimeoutMs = 1000;
// A working message older than this fails the watch check.
inline constexpr int64_t kEnvCheckWorkingWindowNs = 3'000'000'000;
inline constexpr int kEnvCheckReadyAttempts = 15;
// The watch gives up when this many checks in a row failed.
inline constexpr int kEnvCheckMaxFailures = 15;
inline constexpr int64_t kEnvCheckPauseNs = 2'000'000'000;

// What the check reads of the world. Empty members use the real one: the monotonic clock, a
// pause until the deadline (cut short by the stop request), a process named "Playnook.exe",
// and the state query to the store's role.
struct EnvCheckDeps {
  std::function<int64_t()> now_ns;
  std::function<void(int64_t deadline_ns)> sleep_until;
  std::function<bool()> store_running;
  std::function<std::optional<nlohmann::json>()> query_store_state;
};
// Process-wide: the 50005 handler stamps its working messages with the same clock. Set it
// before any check runs; empty members go back to the real ones.
void SetEnvCheckDepsForTesting(EnvCheckDeps deps);

// Monotonic nanoseconds of the check's clock.
int64_t EnvCheckNow();
// Stamps a working message (50005 with result 1) with the check's clock; the stamp only grows.
void RecordEnvironmentCheckWorkingMessage();
// The stamp of the last working message, 0 before the first.
int64_t LastEnvironmentCheckMessageTime();

// Whether a process named "Playnook.exe" runs (or what the tests say).
bool IsStoreProcessRunning();
// The store runs and says its user interface is loaded.
bool IsWebviewReady();
// The store runs, says state true, and a working message came within the last 3 seconds.
bool IsEnvironmentCheckWorking();

// The stop request of the check's thread: raised once, seen at the start of each attempt; it
// also ends the pause between attempts.
class EnvCheckStop {
 public:
  void Raise();
  bool raised() const { return raised_.load(); }
  // Pauses until `deadline_ns` of the check's clock or until the request is raised.
  void SleepUntil(int64_t deadline_ns);

 private:
  std::atomic<bool> raised_{false};
  std::mutex mutex_;
  std::condition_variable cond_;
};

// The thread's body. `notify` gets the control code 11 when the watch gives up.
void EnvironmentCheckThread(EnvCheckStop& stop, bool store_was_running, const std::function<void(int32_t)>& notify);

// The longest the check's owner waits for its thread to end after the stop request: a pause
// ends at the request, and the attempt under way within the state query's time-out plus one
// receive period of the query.
inline constexpr int64_t kEnvCheckStopWaitMs = kStoreStateQueryTimeoutMs + ipc::IpcQuerier::kReceiveTimeoutMs;

// The environment-check thread as the window holds it: started once at the end of an app
// install that asks for the check, stopped and joined at the first result or when the window
// goes. Thread-safe; the window calls it from its own thread.
//
// The thread is a job of a runner that lives for the whole process and holds only its stop
// request and its notify callback: a thread that has not ended within kEnvCheckStopWaitMs of
// the stop (an attempt held up past its time-outs) is logged and left to end by itself; what
// it finds then is never reported, as the stop request stays raised.
class EnvironmentCheck {
 public:
  EnvironmentCheck() = default;
  ~EnvironmentCheck() { StopAndJoin(); }
  EnvironmentCheck(const EnvironmentCheck&) = delete;
  EnvironmentCheck& operator=(const EnvironmentCheck&) = delete;

  // Starts the thread; `store_was_running`: a store process ran at this moment. False when a
  // thread was started before, or none could be.
  bool Start(bool store_was_running, std::function<void(int32_t)> notify);
  // Raises the stop request and joins the thread (at once when none runs), waiting until
  // kEnvCheckStopWaitMs after the first stop that waited; true when no thread is left. On the
  // check's own thread (its code 11 handled there) it only raises the request.
  bool StopAndJoin();
  bool running() const;

  // The first result of the check (9, 10, 11 or 12) ends it: when the environment test was
  // asked for (bit 0), the auto-continue task goes (extra code 0); the thread is stopped and
  // joined as StopAndJoin does. True when a result was handled before (this one then changes
  // nothing).
  bool HandleFirstResult(int32_t code);

 private:
  const std::shared_ptr<EnvCheckStop> stop_ = std::make_shared<EnvCheckStop>();
  mutable std::mutex mutex_;  // guards started_, stop_end_ and told_still_running_
  base::TrackedJobs<> thread_;
  bool started_ = false;
  std::optional<std::chrono::steady_clock::time_point> stop_end_;  // set by the first stop that waits
  bool told_still_running_ = false;
  std::atomic<bool> handled_{false};
};
