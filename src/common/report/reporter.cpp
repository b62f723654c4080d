#include "src/common/report/reporter.h"

#include <system_error>
#include <utility>

namespace cobblet_report {
namespace {

class VintorSdk : public SdkApi {
 public:
  void InitSDK(const VintorConfig& config) override { VintorClient::InitSDK(config); }
  void SetCommonParams(const EventParams& params) override { VintorClient::set_common_params(params); }
  void SetCommonParamGetters(const ParamGetters& getters) override { VintorClient::set_common_param_getters(getters); }
  void Report(const std::string& event, const EventParams& params, Vintor::RequestPriority priority) override {
    VintorClient::Report(event, params, priority);
  }
};

std::mutex g_sdk_mu;
std::shared_ptr<SdkApi>& SdkSlot() {
  static auto* slot = new std::shared_ptr<SdkApi>(std::make_shared<VintorSdk>());
  return *slot;
}

}  // namespace

ReportWorker::ReportWorker(size_t thread_count) {
  for (size_t i = 0; i < thread_count; ++i) threads_.emplace_back(&ReportWorker::Run, this);
}

ReportWorker::~ReportWorker() {
  stop_.exchange(true);
  {
    std::lock_guard<std::mutex> lock(mutex_);  // no waiter can miss the wake-up
  }
  task_queued_.notify_all();
  queue_drained_.notify_all();
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      // A worker must not destroy its own queue; leave the thread to finish on its own.
      t.detach();
      continue;
    }
    t.join();
  }
}

void ReportWorker::Push(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  task_queued_.notify_one();
}

void ReportWorker::Run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      task_queued_.wait(lock, [this] { return !tasks_.empty() || stop_.load(); });
      if (tasks_.empty()) return;  // stop set and nothing left
      task = std::move(tasks_.front());
      tasks_.pop_front();
      if (tasks_.empty()) queue_drained_.notify_all();
    }
    task();
  }
}

Reporter& Reporter::Instance() {
  // Never destroyed: detached threads may still report while the process exits.
  static Reporter* reporter = new Reporter;
  return *reporter;
}

SdkApi& Reporter::Sdk() {
  std::lock_guard<std::mutex> lock(g_sdk_mu);
  return *SdkSlot();
}

void Reporter::SetSdkForTesting(std::shared_ptr<SdkApi> sdk) {
  std::lock_guard<std::mutex> lock(g_sdk_mu);
  SdkSlot() = sdk ? std::move(sdk) : std::make_shared<VintorSdk>();
}

void Reporter::Init(const VintorConfig& config, const EventParams& common, const ParamGetters& getters) {
  SdkApi& sdk = Sdk();
  sdk.InitSDK(config);
  if (&common != &common_) common_ = common;
  getters_ = getters;
  sdk.SetCommonParams(common);
  sdk.SetCommonParamGetters(getters);
  auto fresh = std::make_unique<ReportWorker>(1);
  std::unique_ptr<ReportWorker> old;
  {
    std::unique_lock<std::shared_mutex> lock(worker_mutex_);
    old = std::exchange(worker_, std::move(fresh));
  }
  old.reset();  // delivers what the old worker still held
}

void Reporter::Report(const std::string& event, const EventParams& params) {
  try {
    if (!first_event_handed_.load()) {
      std::shared_lock<std::shared_mutex> lock(worker_mutex_);
      if (worker_) {
        worker_->Push([this, event, params] {
          Sdk().Report(event, params, Vintor::kPriorityNormal);
          first_event_handed_.exchange(true);
        });
        return;
      }
    }
    Sdk().Report(event, params, Vintor::kPriorityNormal);
  } catch (...) {
    // Reporting never fails its caller.
  }
}

void Reporter::StopWorker() {
  std::unique_ptr<ReportWorker> worker;
  {
    std::unique_lock<std::shared_mutex> lock(worker_mutex_);
    worker = std::move(worker_);
  }
  worker.reset();
}

void Reporter::ResetForTesting() {
  StopWorker();
  first_event_handed_.store(false);
  common_.clear();
  getters_.clear();
}

}  // namespace cobblet_report
