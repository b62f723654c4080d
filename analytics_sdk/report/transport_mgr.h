// The transport manager: a scheduler thread that records new requests, reloads undelivered
// ones, dispatches them to the upload workers and handles their outcomes.
//
// Start and Stop are bounded: Start waits at most kStartWait for the database to open; Stop
// waits the configured stop wait for the queues to drain, then at most the transport's end wait
// for the scheduler to record what is still queued and end, and the pool's stop wait for the
// workers. A loop still running then ends on its own (its thread stays with the scheduler's
// runner), and a later Start waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "analytics_sdk/report/report_gate.h"
#include "analytics_sdk/report/transport_thread_pool.h"
#include "analytics_sdk/report/utils/log/logger.h"
#include "libs/jobs/task_runner.h"
#include "libs/jobs/tracked_jobs.h"

namespace Vintor {

class RequestStorage;
class VintorRequest;

class TransportMgr {
 public:
  // The process's manager, made on first use and stopped at exit (never destroyed).
  static TransportMgr& GetInstance();

  // Starts the scheduler and the workers; returns once the database is open (or known to be
  // unavailable), or after kStartWait. Start after Stop starts a new run (not while the last
  // run's scheduler still runs: that is logged and nothing starts).
  void Start();
  // Waits up to the stop wait for the queues to drain, then ends the scheduler (which records
  // what is still queued, within the end wait) and joins the workers; uploads still running are
  // abandoned. Undelivered requests stay stored.
  void Stop();

  // Admits a reporting call; false once the process exits (the call then does nothing). At
  // exit, calls admitted before are waited for (bounded) before the transport stops.
  bool EnterReport();
  void LeaveReport();

  void AddIncoming(std::shared_ptr<VintorRequest> request);
  void PostSuccess(std::shared_ptr<VintorRequest> request);
  void PostFailure(std::shared_ptr<VintorRequest> request);

  bool running() const { return running_.load(std::memory_order_acquire); }
  bool exiting() const { return exit_.load(std::memory_order_acquire); }
  size_t worker_count() const { return worker_count_; }

 private:
  static constexpr std::chrono::milliseconds kExitReportWait{1000};
  static constexpr std::chrono::milliseconds kStartWait{5000};
  // The longest Start waits for the last run's scheduler to end.
  static constexpr std::chrono::milliseconds kSchedulerJoinWait{500};
  // The longest Stop waits for the SDK log to write what was logged before it.
  static constexpr std::chrono::milliseconds kLogFlushWait{500};

  TransportMgr() = default;
  // The runner of the scheduler's loop, one thread, made on first use and never destroyed.
  static jobs::TaskRunner& SchedulerRunner();
  void StopAtExit();
  void Run();
  // Waits up to `deadline` for the scheduler's loop to end; true when none runs.
  bool JoinScheduler(std::chrono::milliseconds deadline);
  void InitDB();
  void FlushIncoming();
  void LoadPendingIfDue();
  void Dispatch(const std::shared_ptr<VintorRequest>& request);
  void OnRequestSucceeded(const std::shared_ptr<VintorRequest>& request);
  void OnRequestFailed(const std::shared_ptr<VintorRequest>& request);
  void RemoveInFlight(const std::shared_ptr<VintorRequest>& request);
  void PostCompletion(std::function<void()> task);
  // Wakes a wait on wake_cv_ after a change it reads under another lock.
  void Wake();
  // Whether an outcome or a new request waits for the scheduler.
  bool HasPosts();

  std::mutex lifecycle_mutex_;  // serialises Start and Stop
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> exit_{false};
  ReportGate reports_;  // reporting calls, closed when the process exits

  std::mutex drained_mutex_;
  std::condition_variable drained_cv_;
  bool drained_ = false;  // guarded by drained_mutex_
  // Under drained_mutex_: wakes the draining scheduler (an outcome or a request was posted, or
  // exit).
  std::condition_variable wake_cv_;

  // The scheduler's loop: a tracked job of SchedulerRunner().
  jobs::TrackedJobs<> scheduler_job_;

  std::mutex completion_mutex_;
  std::vector<std::function<void()>> completions_;
  std::mutex incoming_mutex_;
  std::vector<std::shared_ptr<VintorRequest>> incoming_;

  // Scheduler thread only.
  std::deque<std::shared_ptr<VintorRequest>> waiting_;
  std::vector<std::shared_ptr<VintorRequest>> in_flight_;
  std::shared_ptr<RequestStorage> storage_;
  std::chrono::steady_clock::time_point last_load_{};
  bool loaded_once_ = false;

  size_t worker_count_ = TransportThreadPool::DefaultWorkerCount();
  TransportThreadPool pool_;
};

}  // namespace Vintor
