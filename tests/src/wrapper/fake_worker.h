// A test worker for the front ends and the window, controlled by the test.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "src/impl/install_impl.h"

namespace window_test {

// A worker whose Main runs until released and then ends cancelled; Stop only counts unless
// `honour_stop` (a stuck worker ignores it).
class FakeWorker : public InstallImpl {
 public:
  FakeWorker(std::weak_ptr<IInstallNotify> notify, std::size_t components, bool honour_stop)
      : InstallImpl(std::move(notify)), honour_stop_(honour_stop) {
    components_.resize(components);
  }
  int32_t Main() override {
    if (in_install_stage_ && EnterInstallStage()) state_ = kCtrlInstallStarted;
    main_ran = true;
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [&] { return released_; });
    lock.unlock();
    SetTerminalState(kCtrlCancelled);
    main_ended = true;
    return 0;
  }
  void Stop() override {
    ++stops;
    if (honour_stop_) Release();
  }
  void Pause() override {}
  void Resume() override {}
  // Main takes the step into the install stage first, as a worker does; set before the task starts.
  void RunInTheInstallStage() { in_install_stage_ = true; }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cond_.notify_all();
  }

  std::atomic<bool> main_ran{false};
  std::atomic<bool> main_ended{false};
  std::atomic<int> stops{0};

 private:
  const bool honour_stop_;
  bool in_install_stage_ = false;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool released_ = false;
};

}  // namespace window_test
