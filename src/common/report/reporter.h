// The one door through which the installer reports analytics events. Until the SDK has taken
// the first queued event, events are queued on the facade's worker and handed over there in
// order; afterwards (or when the queue refuses them) they go to the SDK on the caller's thread.
// Reporting never fails the caller.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "analytics_sdk/report/vintor_client.h"
#include "src/common/base/task_runner.h"

using EventParams = std::map<std::string, std::string>;
using ParamGetters = VintorClient::ParamGetters;

namespace cobblet_report {

// The SDK as the facade uses it; tests install a recording one.
class SdkApi {
 public:
  virtual ~SdkApi() = default;
  virtual void InitSDK(const VintorConfig& config) = 0;
  virtual void SetCommonParams(const EventParams& params) = 0;
  virtual void SetCommonParamGetters(const ParamGetters& getters) = 0;
  virtual void Report(const std::string& event, const EventParams& params, Vintor::RequestPriority priority) = 0;
};

// The facade's queue: its tasks run in order, one at a time, on the report runner.
class ReportWorker {
 public:
  ReportWorker() = default;
  // Refuses new tasks and waits, without a deadline, until the queued ones ran: call Stop with
  // one first. From one of its own tasks it only refuses new tasks.
  ~ReportWorker();
  ReportWorker(const ReportWorker&) = delete;
  ReportWorker& operator=(const ReportWorker&) = delete;

  // Queues the task; false (the task is dropped) once stopped or when the queue is full.
  bool Push(std::function<void()> task);

  // Refuses new tasks and waits, up to the deadline, until the queued and running ones ended;
  // true then. With `not_started`, the tasks still queued at the deadline (behind one that
  // hangs) are moved there, in order, for the caller to run. From one of the worker's own tasks
  // it only refuses new tasks (the queued ones still run) and returns false.
  bool Stop(std::chrono::milliseconds deadline, std::deque<std::function<void()>>* not_started = nullptr);

  // Whether the calling thread runs one of this worker's tasks.
  bool OnWorkerThread() const;

 private:
  base::TrackedJobs<> tasks_;
};

class Reporter {
 public:
  static Reporter& Instance();

  void Init(const VintorConfig& config, const EventParams& common, const ParamGetters& getters);
  void Report(const std::string& event, const EventParams& params);

  // Shutdown: takes the worker out of the facade and destroys it (every queued event reaches
  // the SDK first), within kWorkerStopWait. When a task still runs after kWorkerAloneWait (an
  // SDK call that is slow or hangs), the events queued behind it are handed back and go to the
  // SDK from a helper thread in the time left, beside that call; the ones not handed over by
  // the end of the wait are logged with their count and lost, as is a call that still runs.
  // Reports made meanwhile or later go to the SDK directly. Called from one of the worker's own
  // tasks, the worker is kept until a later call from another thread finds it ended.
  void StopWorker();

  // The longest StopWorker (and Init, replacing a worker) waits for the queued events.
  static constexpr std::chrono::milliseconds kWorkerStopWait{3000};
  // How long of that the worker has alone before the events still queued are handed back.
  static constexpr std::chrono::milliseconds kWorkerAloneWait{2000};

  bool first_event_handed() const { return first_event_handed_.load(); }

  // Tests: the SDK the facade calls (nullptr: VintorClient), and a fresh facade state.
  static void SetSdkForTesting(std::shared_ptr<SdkApi> sdk);
  // Tests: a hook run on the hand-back's thread right after each handed-back call returned (a
  // test holds the thread there, as a busy machine would).
  static void SetHandBackCallEndHookForTesting(std::function<void()> hook);
  void ResetForTesting();

 private:
  // The end of a wait on the steady clock; none when there is no end.
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  Reporter() = default;
  // Shared: a call that outlives its wait keeps the SDK it called alive.
  std::shared_ptr<SdkApi> Sdk();

  EventParams common_;
  ParamGetters getters_;
  std::atomic<bool> first_event_handed_{false};
  // Guards the worker pointer: Report holds it shared while it queues, StopWorker takes it
  // exclusively, so a report racing with shutdown never touches a destroyed worker.
  std::shared_mutex worker_mutex_;
  std::unique_ptr<ReportWorker> worker_;
  // Workers taken out of the facade whose tasks had not ended when they were: freed once they
  // did, by a later StopWorker or Init from outside them.
  std::mutex retired_mutex_;
  std::vector<std::unique_ptr<ReportWorker>> retired_;

  // Stops a worker taken out of the facade and frees it, or keeps it in retired_.
  void Dispose(std::unique_ptr<ReportWorker> worker);
  // Runs the tasks a stopped worker handed back on the hand-back runner until `deadline`; logs
  // how many did not reach the SDK by then (the ones not started then never run).
  static void HandBack(std::deque<std::function<void()>> tasks, Deadline deadline);
  // Frees the retired workers whose tasks end within `wait` each; never one whose task runs on
  // the calling thread.
  void FreeRetired(std::chrono::milliseconds wait);
};

}  // namespace cobblet_report
