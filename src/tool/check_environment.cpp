// The environment check's thread reads the working-message stamp that a messaging thread
// writes: one atomic, raised only. The replaceable pieces sit in one process-wide slot under a
// mutex; each use copies the piece it calls, so no lock is held while it runs.
#include "src/tool/check_environment.h"

#include <chrono>
#include <utility>

#include "src/common/base/app_logger.h"
#include "src/common/base/json_reader.h"
#include "src/common/base/process_util.h"
#include "src/common/ipc/ipc_packet.h"
#include "src/common/ipc/ipc_query.h"
#include "src/global_config.h"
#include "src/tool/auto_continue_install.h"

namespace {

struct DepsSlot {
  std::mutex mutex;
  EnvCheckDeps deps;
};

DepsSlot& Slot() {
  static auto* const slot = new DepsSlot;
  return *slot;
}

template <typename F>
F Dep(F EnvCheckDeps::*member) {
  std::lock_guard<std::mutex> lock(Slot().mutex);
  return Slot().deps.*member;
}

std::atomic<int64_t> g_last_working_message{0};

// The check's runner. Two threads: a check left running past its stop wait never holds up the
// next one.
base::TaskRunner& EnvCheckRunner() {
  static auto* const runner = new base::TaskRunner("check environment", 2, 2);
  return *runner;
}

std::optional<nlohmann::json> QueryStoreState() {
  if (auto query = Dep(&EnvCheckDeps::query_store_state)) return query();
  const ipc::IpcQueryResult result =
      ipc::IpcQuerier::QuerySync(ipc::kPralAppstore, ipc::kQueryStoreState, nullptr, kStoreStateQueryTimeoutMs, true);
  if (result.code != ipc::kQueryReplied) return std::nullopt;
  return result.answer;
}

}  // namespace

void to_json(nlohmann::json& j, const EnvCheckOptions& options) {
  j = nlohmann::json{{"is_relate_engine", options.is_relate_engine},
                     {"is_request_envtest", options.is_request_envtest},
                     {"is_show_progress", options.is_show_progress}};
}

EnvCheckOptions GetEnvCheckOptions() {
  const InstallerOptions& installer_options = GlobalConfig::GetInstance().options();
  EnvCheckOptions o;
  o.is_show_progress = installer_options.HasFlag(kFlagShowProgress);
  o.is_relate_engine = installer_options.HasFlag(kFlagRelateEngine);
  o.is_request_envtest = installer_options.HasFlag(kFlagRequestEnvTest);
  return o;
}

void from_json(const nlohmann::json& j, StoreState& state) {
  const nlohmann::json& object = base::JsonObject(j, "store state");
  StoreState read;
  read.state = base::JsonBool(base::JsonRequired(object, "state"), "state");
  if (const nlohmann::json* loaded = base::JsonOptional(object, "webview_loaded")) {
    read.webview_loaded = base::JsonBool(*loaded, "webview_loaded");
  }
  state = read;
}

void SetEnvCheckDepsForTesting(EnvCheckDeps deps) {
  std::lock_guard<std::mutex> lock(Slot().mutex);
  Slot().deps = std::move(deps);
}

int64_t EnvCheckNow() {
  if (auto now = Dep(&EnvCheckDeps::now_ns)) return now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void RecordEnvironmentCheckWorkingMessage() {
  const int64_t now = EnvCheckNow();
  int64_t prev = g_last_working_message.load();
  // Handlers run on threads of their own: a late one never moves the stamp back.
  while (prev < now && !g_last_working_message.compare_exchange_weak(prev, now)) {
  }
}

int64_t LastEnvironmentCheckMessageTime() { return g_last_working_message.load(); }

bool IsStoreProcessRunning() {
  if (auto running = Dep(&EnvCheckDeps::store_running)) return running();
  return base::IsProcessRunning(L"Playnook.exe") != 0;
}

namespace {

// The store's state when its process runs and it answers; each failure logged.
std::optional<nlohmann::json> QueryRunningStoreState() {
  if (!IsStoreProcessRunning()) {
    APP_LOG("process not exist");
    return std::nullopt;
  }
  std::optional<nlohmann::json> reply = QueryStoreState();
  if (!reply) APP_LOG("query store state failed. not get value");
  return reply;
}

}  // namespace

bool IsWebviewReady() {
  const std::optional<nlohmann::json> reply = QueryRunningStoreState();
  if (!reply) return false;
  StoreState state;
  try {
    from_json(*reply, state);
  } catch (const std::exception&) {
    APP_LOG("query store json failed");
    return false;
  }
  if (state.state && state.webview_loaded.value_or(false)) return true;
  APP_LOG("query store state failed. value invalid");
  return false;
}

bool IsEnvironmentCheckWorking() {
  const std::optional<nlohmann::json> reply = QueryRunningStoreState();
  if (!reply) return false;
  // A state that is not a boolean is no state true.
  const auto state = reply->is_object() ? reply->find("state") : reply->end();
  if (state == reply->end() || !state->is_boolean() || !state->get<bool>()) {
    APP_LOG("query store state failed. value invalid");
    return false;
  }
  if (EnvCheckNow() - LastEnvironmentCheckMessageTime() > kEnvCheckWorkingWindowNs) {
    APP_LOG("query store state failed. timestamp not match");
    return false;
  }
  return true;
}

void EnvCheckStop::Raise() {
  std::lock_guard<std::mutex> lock(mutex_);
  raised_.store(true);
  cond_.notify_all();
}

void EnvCheckStop::SleepUntil(int64_t deadline_ns) {
  if (auto sleep = Dep(&EnvCheckDeps::sleep_until)) {
    sleep(deadline_ns);
    return;
  }
  const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(deadline_ns)};
  std::unique_lock<std::mutex> lock(mutex_);
  cond_.wait_until(lock, deadline, [this] { return raised_.load(); });
}

void EnvironmentCheckThread(EnvCheckStop& stop, bool store_was_running, const std::function<void(int32_t)>& notify) {
  if (!store_was_running) {
    for (int attempt = 0; attempt < kEnvCheckReadyAttempts; ++attempt) {
      if (stop.raised()) return;
      if (IsWebviewReady()) {
        APP_LOG("app store process exist");
        break;
      }
      APP_LOG("check webview failed");
      stop.SleepUntil(EnvCheckNow() + kEnvCheckPauseNs);
    }
  }
  int failures = 0;
  while (true) {
    if (stop.raised()) return;
    if (IsEnvironmentCheckWorking()) {
      APP_LOG("check env working success");
      failures = 0;
    } else {
      APP_LOG("check env working failed");
      if (++failures > kEnvCheckMaxFailures) {
        // A check stopped meanwhile (its owner may have stopped waiting for it) reports nothing.
        if (stop.raised()) return;
        APP_LOG("check env working failed to many times. notify time out");
        if (notify) notify(11);
        return;
      }
    }
    stop.SleepUntil(EnvCheckNow() + kEnvCheckPauseNs);
  }
}

bool EnvironmentCheck::Start(bool store_was_running, std::function<void(int32_t)> notify) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_ || stop_->raised()) return false;
  started_ = true;
  return thread_.Post(EnvCheckRunner(), [stop = stop_, store_was_running, notify = std::move(notify)](
                                            const base::StopCheck&) {
    EnvironmentCheckThread(*stop, store_was_running, notify);
  });
}

bool EnvironmentCheck::StopAndJoin() {
  stop_->Raise();
  if (thread_.OnJobThread()) return false;
  // Each pause of the check sees the stop at once; an attempt ends within its own time-outs,
  // unless something holds it past them: then the window does not wait for it. The wait ends
  // kEnvCheckStopWaitMs after the first stop that waits, however often the stop is asked for
  // (the first result, then the window's end).
  std::chrono::milliseconds left{};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stop_end_) stop_end_ = base::EndOf(std::chrono::milliseconds(kEnvCheckStopWaitMs));
    left = base::TimeLeft(stop_end_);
  }
  if (thread_.Wait(left)) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!told_still_running_) {
    told_still_running_ = true;
    APP_LOG("check environment thread still runs {} ms after its stop; left to end by itself", kEnvCheckStopWaitMs);
  }
  return false;
}

bool EnvironmentCheck::running() const { return thread_.Pending() != 0; }

bool EnvironmentCheck::HandleFirstResult(int32_t code) {
  if (handled_.exchange(true)) return true;
  const InstallerOptions& options = GlobalConfig::GetInstance().options();
  APP_LOG("check environment result {}", code);
  if (options.HasFlag(kFlagRequestEnvTest)) {
    RemoveContinueInstallTask(options.install_source_copy, options.continue_count, 0);
  }
  StopAndJoin();
  APP_LOG("check environment thread stoped");
  return false;
}
