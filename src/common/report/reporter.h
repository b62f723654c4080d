// The one door through which the installer reports analytics events. Until the SDK has taken
// the first queued event, events are queued on the facade's worker and handed over there in
// order; afterwards they go to the SDK on the caller's thread. Reporting never fails the caller.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "analytics_sdk/report/vintor_client.h"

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

class ReportWorker {
 public:
  explicit ReportWorker(size_t thread_count);
  // Runs every queued task, then joins the threads. Must not run on a worker thread.
  ~ReportWorker();
  ReportWorker(const ReportWorker&) = delete;
  ReportWorker& operator=(const ReportWorker&) = delete;

  void Push(std::function<void()> task);

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable task_queued_;
  std::condition_variable queue_drained_;
  std::atomic<bool> stop_{false};
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
};

class Reporter {
 public:
  static Reporter& Instance();

  void Init(const VintorConfig& config, const EventParams& common, const ParamGetters& getters);
  void Report(const std::string& event, const EventParams& params);

  // Shutdown: takes the worker out of the facade and destroys it (every queued event reaches
  // the SDK first). Reports made meanwhile or later go to the SDK directly.
  void StopWorker();

  bool first_event_handed() const { return first_event_handed_.load(); }

  // Tests: the SDK the facade calls (nullptr: VintorClient), and a fresh facade state.
  static void SetSdkForTesting(std::shared_ptr<SdkApi> sdk);
  void ResetForTesting();

 private:
  Reporter() = default;
  SdkApi& Sdk();

  EventParams common_;
  ParamGetters getters_;
  std::atomic<bool> first_event_handed_{false};
  // Guards the worker pointer: Report holds it shared while it queues, StopWorker takes it
  // exclusively, so a report racing with shutdown never touches a destroyed worker.
  std::shared_mutex worker_mutex_;
  std::unique_ptr<ReportWorker> worker_;
};

}  // namespace cobblet_report
