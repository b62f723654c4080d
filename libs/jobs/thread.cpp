/*
 * Gives each started thread a fresh shared State, whose flag the thread's lambda sets after the
 * body and everything it captured are gone. Join waits on that flag with a deadline, and only then
 * takes and joins the std::thread. The lambda captures copies of the name, sink and State rather
 * than `this`.
 */
#include "libs/jobs/thread.h"

#include <system_error>
#include <utility>

#include "libs/jobs/wait.h"
#include "platform/crash/alt_stack.h"

namespace jobs {

Thread::Thread(std::string name, LogSink sink) : name_(std::move(name)), sink_(sink) {}

Thread::~Thread() { Join(std::chrono::milliseconds::max()); }

bool Thread::Start(std::function<void()> body) {
  std::lock_guard<std::mutex> lock(mutex_);
  // thread_ stays joinable until a Join takes it, so a body that already returned still blocks a
  // new Start.
  if (thread_.joinable()) return false;
  auto state = std::make_shared<State>();
  try {
    thread_ = std::thread([name = name_, sink = sink_, state, body = std::move(body)]() mutable {
      {
        const platform::crash::AltStack alt_stack;
        RunLogged(name, "thread", sink, body);
        body = nullptr;  // what the body held goes before the thread counts as ended
      }
      std::lock_guard<std::mutex> ended_lock(state->mutex);
      state->ended = true;
      state->ended_cv.notify_all();
    });
  } catch (const std::system_error& e) {
    Log(sink_, Severity::kError, name_ + ": no thread started: " + e.what());
    return false;
  }
  // state_ is set only once the thread exists, so a failed start leaves the object unchanged.
  state_ = std::move(state);
  return true;
}

bool Thread::Join(std::chrono::milliseconds deadline) {
  std::shared_ptr<State> state;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable()) return true;
    // A thread can't join itself; the caller gets false and the thread stays.
    if (thread_.get_id() == std::this_thread::get_id()) return false;
    state = state_;
  }
  {
    // The wait holds the State's mutex, not mutex_, so Started and IsCurrent are not blocked
    // meanwhile.
    std::unique_lock<std::mutex> lock(state->mutex);
    const auto ended = [&] { return state->ended; };
    if (!WaitUntilDone(state->ended_cv, lock, deadline, ended)) {
      Log(sink_, Severity::kWarning, name_ + ": thread still runs after " + std::to_string(deadline.count()) + " ms");
      return false;
    }
  }
  std::thread ended_thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != state) return !thread_.joinable();  // joined meanwhile by another caller
    ended_thread = std::move(thread_);
    state_.reset();
  }
  ended_thread.join();  // its body returned: only the thread's own exit is left
  return true;
}

bool Thread::Started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return thread_.joinable();
}

bool Thread::IsCurrent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return thread_.joinable() && thread_.get_id() == std::this_thread::get_id();
}

}  // namespace jobs
