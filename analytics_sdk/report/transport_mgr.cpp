#include "analytics_sdk/report/transport_mgr.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <exception>

#include "analytics_sdk/report/request_storage.h"
#include "analytics_sdk/report/sdk_settings.h"
#include "analytics_sdk/report/utils/log/logger.h"
#include "analytics_sdk/report/vintor_client.h"
#include "analytics_sdk/report/vintor_request.h"

namespace Vintor {

jobs::TaskRunner& TransportMgr::SchedulerRunner() {
  // Never destroyed nor shut down: a loop that ends after the stop's bound leaves its thread
  // waiting here for the next Start, not an ended thread that nobody joins before the exit.
  static auto* runner = new jobs::TaskRunner("TransportMgr scheduler", 1, 1, &LogJobLine);
  return *runner;
}

TransportMgr& TransportMgr::GetInstance() {
  // Never destroyed: threads the host does not join (a stuck task, message handlers) may
  // still report while the process exits. It is stopped at exit instead. The crypto library
  // must not tear itself down before that: unless it was set up already (its own exit
  // handler then runs after this one), it is told to keep its state until the end.
  static TransportMgr* instance = [] {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    auto* manager = new TransportMgr();
    std::atexit([] { GetInstance().StopAtExit(); });
    return manager;
  }();
  return *instance;
}

bool TransportMgr::EnterReport() { return reports_.Enter(); }

void TransportMgr::LeaveReport() { reports_.Leave(); }

void TransportMgr::StopAtExit() {
  reports_.CloseAndWait(kExitReportWait);
  Stop();
}

void TransportMgr::Wake() {
  // Taking the lock orders the change before a waiter's next look at it: no wake-up is lost.
  { std::lock_guard<std::mutex> lock(drained_mutex_); }
  wake_cv_.notify_all();
}

bool TransportMgr::HasPosts() {
  {
    std::lock_guard<std::mutex> lock(completion_mutex_);
    if (!completions_.empty()) return true;
  }
  std::lock_guard<std::mutex> lock(incoming_mutex_);
  return !incoming_.empty();
}

void TransportMgr::Start() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
  if (running_.load()) return;
  if (!JoinScheduler(kSchedulerJoinWait)) {
    VLOG_ERROR << "TransportMgr::Start: the last run's scheduler still runs";
    return;
  }
  if (stopped_.load()) {
    // A new run after a stop: the previous threads are joined.
    stopped_ = false;
    exit_ = false;
    started_ = false;
    {
      std::lock_guard<std::mutex> lock(drained_mutex_);
      drained_ = false;
    }
    waiting_.clear();
    in_flight_.clear();
    storage_.reset();
    std::lock_guard<std::mutex> lock(completion_mutex_);
    completions_.clear();
  }
  size_t workers = GetTransportTimings().worker_count;
  worker_count_ = workers > 0 ? workers : TransportThreadPool::DefaultWorkerCount();
  loaded_once_ = false;
  running_ = true;
  const bool started = scheduler_job_.Post(SchedulerRunner(), [this](const jobs::StopCheck&) {
    // Set however Run leaves (the runner logs an exception), so Start never waits in vain.
    struct Started {
      TransportMgr& mgr;
      ~Started() {
        {
          std::lock_guard<std::mutex> lock(mgr.drained_mutex_);
          mgr.started_.store(true, std::memory_order_release);
        }
        mgr.drained_cv_.notify_all();
      }
    } started_at_end{*this};
    Run();
  });
  if (!started) {
    VLOG_ERROR << "TransportMgr::Start: no scheduler thread";
    running_ = false;
    return;
  }
  pool_.Start(worker_count_);
  std::unique_lock<std::mutex> lock(drained_mutex_);
  if (!drained_cv_.wait_for(lock, kStartWait, [this] { return started_.load(std::memory_order_acquire); })) {
    VLOG_WARN << "TransportMgr::Start: the database is not open yet";
  }
}

bool TransportMgr::JoinScheduler(std::chrono::milliseconds deadline) {
  if (scheduler_job_.OnJobThread()) {
    VLOG_ERROR << "TransportMgr: the scheduler waits for itself";
    return false;
  }
  return scheduler_job_.Wait(deadline);
}

void TransportMgr::Stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
  if (stopped_.load()) return;
  {
    std::unique_lock<std::mutex> lock(drained_mutex_);
    running_ = false;
    drained_cv_.notify_all();
    int wait_ms = VintorClient::config().stop_wait_ms;
    drained_cv_.wait_for(lock, std::chrono::milliseconds(wait_ms > 0 ? wait_ms : 0), [this] { return drained_; });
    exit_ = true;
    drained_cv_.notify_all();
    wake_cv_.notify_all();
  }
  if (!JoinScheduler(GetTransportTimings().end_wait)) VLOG_WARN << "TransportMgr::Stop: the scheduler still runs";
  pool_.Stop();
  stopped_ = true;
  // The host may end the process without its exit-time teardown from here on.
  Logger::Flush(kLogFlushWait);
}

void TransportMgr::AddIncoming(std::shared_ptr<VintorRequest> request) {
  {
    std::lock_guard<std::mutex> lock(incoming_mutex_);
    incoming_.push_back(std::move(request));
  }
  Wake();
}

void TransportMgr::PostCompletion(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(completion_mutex_);
    completions_.push_back(std::move(task));
  }
  Wake();
}

void TransportMgr::PostSuccess(std::shared_ptr<VintorRequest> request) {
  PostCompletion([this, request] { OnRequestSucceeded(request); });
}

void TransportMgr::PostFailure(std::shared_ptr<VintorRequest> request) {
  PostCompletion([this, request] { OnRequestFailed(request); });
}

void TransportMgr::InitDB() {
  if (!VintorClient::config().use_storage) return;
  auto storage = std::make_shared<RequestStorage>();
  if (storage->Init(VintorClient::config().data_dir, VintorClient::config())) {
    storage_ = std::move(storage);
  } else {
    VLOG_ERROR << "Storage init failed";
  }
}

void TransportMgr::Run() {
  InitDB();
  {
    std::lock_guard<std::mutex> lock(drained_mutex_);
    started_.store(true, std::memory_order_release);
  }
  drained_cv_.notify_all();
  const auto timings = GetTransportTimings();
  while (!exit_.load(std::memory_order_acquire)) {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(completion_mutex_);
      tasks.swap(completions_);
    }
    for (auto& task : tasks) {
      try {
        task();
      } catch (const std::exception& e) {
        VLOG_ERROR << "TransportMgr completion failed: " << e.what();
      }
    }

    bool running = running_.load(std::memory_order_acquire);
    if (running) {
      FlushIncoming();
      LoadPendingIfDue();
    }
    while (!waiting_.empty() && in_flight_.size() < worker_count_) {
      auto request = waiting_.front();
      waiting_.pop_front();
      in_flight_.push_back(request);
      Dispatch(request);
    }
    if (running) {
      std::unique_lock<std::mutex> lock(drained_mutex_);
      drained_cv_.wait_for(lock, timings.pass_sleep, [this] { return !running_.load() || exit_.load(); });
      continue;
    }
    FlushIncoming();
    if (waiting_.empty() && in_flight_.empty()) {
      {
        std::lock_guard<std::mutex> lock(drained_mutex_);
        drained_ = true;
      }
      drained_cv_.notify_all();
      break;
    }
    if (!waiting_.empty() && in_flight_.size() < worker_count_) continue;  // dispatched next pass
    // Nothing to do until an upload's outcome or a new request comes in, or the stop gives up.
    std::unique_lock<std::mutex> lock(drained_mutex_);
    wake_cv_.wait(lock, [this] { return exit_.load(std::memory_order_acquire) || HasPosts(); });
  }
  // Requests reported too late for this run are kept for the next process.
  std::vector<std::shared_ptr<VintorRequest>> late;
  {
    std::lock_guard<std::mutex> lock(incoming_mutex_);
    late.swap(incoming_);
  }
  if (storage_) storage_->RecordRequests(late, 0);
}

void TransportMgr::FlushIncoming() {
  std::vector<std::shared_ptr<VintorRequest>> batch;
  {
    std::lock_guard<std::mutex> lock(incoming_mutex_);
    batch.swap(incoming_);
  }
  if (storage_) storage_->RecordRequests(batch, 1);
  for (auto& request : batch) waiting_.push_back(std::move(request));
}

void TransportMgr::LoadPendingIfDue() {
  if (!storage_) return;
  auto now = std::chrono::steady_clock::now();
  if (!loaded_once_) {
    loaded_once_ = true;
    last_load_ = now;
    return;
  }
  if (now - last_load_ < GetTransportTimings().load_interval) return;
  last_load_ = now;
  if (waiting_.size() + in_flight_.size() >= worker_count_) return;
  for (auto& request : storage_->LoadPendingRequests()) waiting_.push_back(std::move(request));
}

void TransportMgr::Dispatch(const std::shared_ptr<VintorRequest>& request) {
  pool_.Push([request] { request->DoRequest(); });
}

void TransportMgr::RemoveInFlight(const std::shared_ptr<VintorRequest>& request) {
  for (auto it = in_flight_.begin(); it != in_flight_.end(); ++it) {
    if (*it == request) {
      in_flight_.erase(it);
      return;
    }
  }
}

void TransportMgr::OnRequestSucceeded(const std::shared_ptr<VintorRequest>& request) {
  if (storage_ && request->id != 0) storage_->DeleteRequest(request->id);
  RemoveInFlight(request);
  utils::LogRequest("Request_Succeed", *request);
}

void TransportMgr::OnRequestFailed(const std::shared_ptr<VintorRequest>& request) {
  request->params["report_count"] = std::to_string(request->report_count);
  request->Encode();
  // Logged before a retry is dispatched: from then on the request belongs to a worker.
  utils::LogRequest("Request_Failed", *request);
  if (request->report_count < 3) {
    if (storage_ && request->id != 0) storage_->UpdateRequest(*request);
    Dispatch(request);
  } else {
    RemoveInFlight(request);
    if (storage_ && request->id != 0) storage_->UpdateFailedRequest(*request);
  }
}

}  // namespace Vintor
