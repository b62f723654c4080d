// What the tests of libs/jobs share: jobs that block until released, and a log sink that keeps
// its lines.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "libs/jobs/log_sink.h"

namespace jobs::test {

// Jobs that block until released, counting how many run at once.
struct Gate {
  std::mutex mutex;
  std::condition_variable cond;
  bool open = false;
  std::atomic<int> running{0}, most{0}, done{0};

  std::function<void()> Job() {
    return [this] {
      const int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::unique_lock<std::mutex> lock(mutex);
      cond.wait(lock, [this] { return open; });
      --running;
      ++done;
    };
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      open = true;
    }
    cond.notify_all();
  }
};

// A sink that keeps every line (one process-wide list: a sink is a plain function).
struct LogLines {
  static void Sink(Severity, std::string_view text, const std::source_location&) {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().emplace_back(text);
  }
  static std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(Mutex());
    std::vector<std::string> taken;
    taken.swap(Lines());
    return taken;
  }
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
};

}  // namespace jobs::test
