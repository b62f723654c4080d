#include "src/common/report/reporter.h"

#include <utility>

#include "src/common/base/app_logger.h"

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

// Tests only: run on the hand-back's thread after each handed-back call; guarded by g_hook_mu.
std::mutex g_hook_mu;
std::function<void()>& CallEndHook() {
  static auto* hook = new std::function<void()>;
  return *hook;
}

void RunCallEndHook() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(g_hook_mu);
    hook = CallEndHook();
  }
  if (hook) hook();
}

}  // namespace

namespace {

// Far more than the events of a run before the SDK takes the first one; past it, events go to
// the SDK on the caller's thread.
constexpr size_t kMaxQueuedReports = 10000;

// Where the facade's tasks run, in order.
base::TaskRunner& ReportRunner() {
  static auto* runner = new base::TaskRunner("report worker", 1, kMaxQueuedReports);
  return *runner;
}

// Where the tasks a stopped worker hands back run, as its own thread may be held by the call
// that keeps them waiting. Two threads: a hand-back whose call hangs leaves one to the next.
base::TaskRunner& HandBackRunner() {
  static auto* runner = new base::TaskRunner("report hand-back", 2, 16);
  return *runner;
}

// The tasks of one hand-back, taken one at a time by its job until the shutdown's deadline
// closes it. Shared by the job and the shutdown, so a job that outlives the wait holds it.
struct HandedBack {
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;  // not started yet
  bool in_call = false;                     // a task runs now: set as it is taken, cleared as it returns
  bool closed = false;                      // the deadline passed: no task is taken any more
};

}  // namespace

ReportWorker::~ReportWorker() {
  tasks_.Close();
  if (!tasks_.OnJobThread()) tasks_.Wait(std::chrono::milliseconds::max());
}

bool ReportWorker::Push(std::function<void()> task) {
  return tasks_.Post(ReportRunner(), [task = std::move(task)](const base::StopCheck&) { task(); });
}

bool ReportWorker::Stop(std::chrono::milliseconds deadline, std::deque<std::function<void()>>* not_started) {
  tasks_.Close();
  if (OnWorkerThread()) return false;
  return tasks_.Wait(deadline, not_started);
}

bool ReportWorker::OnWorkerThread() const { return tasks_.OnJobThread(); }

Reporter& Reporter::Instance() {
  // Never destroyed: threads that outlive their owner's bound may still report at exit.
  static Reporter* reporter = new Reporter;
  return *reporter;
}

std::shared_ptr<SdkApi> Reporter::Sdk() {
  std::lock_guard<std::mutex> lock(g_sdk_mu);
  return SdkSlot();
}

void Reporter::SetSdkForTesting(std::shared_ptr<SdkApi> sdk) {
  std::lock_guard<std::mutex> lock(g_sdk_mu);
  SdkSlot() = sdk ? std::move(sdk) : std::make_shared<VintorSdk>();
}

void Reporter::SetHandBackCallEndHookForTesting(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(g_hook_mu);
  CallEndHook() = std::move(hook);
}

void Reporter::Init(const VintorConfig& config, const EventParams& common, const ParamGetters& getters) {
  const std::shared_ptr<SdkApi> sdk = Sdk();
  sdk->InitSDK(config);
  if (&common != &common_) common_ = common;
  getters_ = getters;
  sdk->SetCommonParams(common);
  sdk->SetCommonParamGetters(getters);
  auto fresh = std::make_unique<ReportWorker>();
  std::unique_ptr<ReportWorker> old;
  {
    std::unique_lock<std::shared_mutex> lock(worker_mutex_);
    old = std::exchange(worker_, std::move(fresh));
  }
  Dispose(std::move(old));  // delivers what the old worker still held
}

void Reporter::Report(const std::string& event, const EventParams& params) {
  try {
    if (!first_event_handed_.load()) {
      std::shared_lock<std::shared_mutex> lock(worker_mutex_);
      if (worker_ && worker_->Push([this, event, params] {
            Sdk()->Report(event, params, Vintor::kPriorityNormal);
            first_event_handed_.exchange(true);
          })) {
        return;
      }
    }
    Sdk()->Report(event, params, Vintor::kPriorityNormal);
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
  Dispose(std::move(worker));
}

void Reporter::Dispose(std::unique_ptr<ReportWorker> worker) {
  const Deadline deadline = base::EndOf(kWorkerStopWait);
  std::deque<std::function<void()>> not_started;
  bool stopped = !worker || worker->Stop(kWorkerAloneWait, &not_started);
  // Queued behind a call that is slow or hangs: handed to the SDK beside it, before its
  // transport stops.
  if (!not_started.empty()) HandBack(std::move(not_started), deadline);
  if (!stopped && !worker->OnWorkerThread()) {
    stopped = worker->Stop(base::TimeLeft(deadline));
    if (!stopped) APP_LOG("report worker: a call to the SDK still runs after {} ms", kWorkerStopWait.count());
  }
  if (!stopped) {
    std::lock_guard<std::mutex> lock(retired_mutex_);
    retired_.push_back(std::move(worker));
  }
  worker.reset();
  FreeRetired(std::chrono::milliseconds(0));
}

void Reporter::HandBack(std::deque<std::function<void()>> tasks, Deadline deadline) {
  const std::size_t count = tasks.size();
  auto batch = std::make_shared<HandedBack>();
  batch->tasks = std::move(tasks);
  base::TrackedJobs<> job;
  job.Post(HandBackRunner(), [batch](const base::StopCheck&) {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> lock(batch->mutex);
        if (batch->closed || batch->tasks.empty()) return;
        task = std::move(batch->tasks.front());
        batch->tasks.pop_front();
        batch->in_call = true;
      }
      task();  // handed back inside the worker's guard
      {
        // The call's end, before anything else: the deadline then counts only a call that runs.
        std::lock_guard<std::mutex> lock(batch->mutex);
        batch->in_call = false;
      }
      RunCallEndHook();
    }
  });
  // The job itself comes back here when the runner had not started it by the deadline.
  std::deque<std::function<void()>> job_not_started;
  job.Wait(base::TimeLeft(deadline), &job_not_started);
  std::deque<std::function<void()>> left;
  bool in_call = false;
  {
    // One reading under the job's lock: the tasks never taken, and the call that runs now if
    // one does (the job marks a call's end as soon as it returns).
    std::lock_guard<std::mutex> lock(batch->mutex);
    batch->closed = true;
    left.swap(batch->tasks);
    in_call = batch->in_call;
  }
  const std::size_t lost = left.size() + (in_call ? 1 : 0);
  if (lost > 0) {
    APP_LOG("report worker: {} of {} events handed back at shutdown not handed to the SDK within {} ms{}", lost, count,
            kWorkerStopWait.count(), in_call ? " (one in a call that still runs)" : "");
  }
}

void Reporter::FreeRetired(std::chrono::milliseconds wait) {
  std::vector<std::unique_ptr<ReportWorker>> retired;
  {
    std::lock_guard<std::mutex> lock(retired_mutex_);
    retired.swap(retired_);
  }
  std::vector<std::unique_ptr<ReportWorker>> kept;
  for (auto& worker : retired) {
    if (!worker->Stop(wait)) kept.push_back(std::move(worker));
  }
  retired.clear();
  std::lock_guard<std::mutex> lock(retired_mutex_);
  for (auto& worker : kept) retired_.push_back(std::move(worker));
}

void Reporter::ResetForTesting() {
  StopWorker();
  FreeRetired(kWorkerStopWait);  // a test leaves no worker thread behind
  HandBackRunner().WaitIdle(kWorkerStopWait);
  first_event_handed_.store(false);
  common_.clear();
  getters_.clear();
}

}  // namespace cobblet_report
