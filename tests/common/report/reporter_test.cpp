/*
 * Tests for the cobblet_report Reporter singleton and its ReportWorker, run against a RecordingSdk
 * that SetUp injects and resets. Before Init, Report calls the SDK at once on the caller's thread.
 * After Init, events are queued to a worker thread until the first one has been handed to the SDK,
 * and from then on they go straight from the caller. The tests force queueing by holding the SDK's
 * first report open through its block_first flag, mutex and condition variable. They then check
 * event order, draining on StopWorker, reports racing shutdown, and tasks that fail or stop their
 * own worker.
 */
#include "src/common/report/reporter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/report/recording_sdk.h"
#include "tests/support/wait_for.h"

namespace {

using cobblet_report::Reporter;

class ReporterTest : public testing::Test {
 protected:
  // The SDK is installed before ResetForTesting, and TearDown resets before clearing it, so the
  // Reporter is reset while this test's recorder is still in place.
  void SetUp() override {
    sdk_ = std::make_shared<RecordingSdk>();
    Reporter::SetSdkForTesting(sdk_);
    Reporter::Instance().ResetForTesting();
  }
  void TearDown() override {
    Reporter::Instance().ResetForTesting();
    Reporter::SetSdkForTesting(nullptr);
  }
  std::shared_ptr<RecordingSdk> sdk_;
};

TEST_F(ReporterTest, BeforeInitEventsGoStraightToTheSdk) {
  // No Init has run yet, so the event must arrive synchronously, on this thread and with normal
  // priority.
  Reporter::Instance().Report("early", {{"k", "v"}});
  auto events = sdk_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].thread, std::this_thread::get_id());
  EXPECT_EQ(events[0].priority, Vintor::kPriorityNormal);
}

TEST_F(ReporterTest, QueuesUntilTheFirstEventIsHandedThenReportsDirectly) {
  VintorConfig config;
  config.app_key = "KEY";
  Reporter::Instance().Init(config, {{"biz_id", "Playnook"}}, {{"g", [] { return std::string("x"); }}});
  EXPECT_EQ(sdk_->init_count, 1);
  EXPECT_EQ(sdk_->config.app_key, "KEY");
  EXPECT_EQ(sdk_->common.at("biz_id"), "Playnook");
  EXPECT_EQ(sdk_->getters.count("g"), 1u);

  {
    // With block_first set, the SDK's first report blocks, so the five Report calls below can only
    // queue behind it.
    std::lock_guard<std::mutex> lock(sdk_->mu);
    sdk_->block_first = true;
  }
  for (int i = 0; i < 5; ++i) Reporter::Instance().Report("e" + std::to_string(i), {});
  {
    // Waits until the worker is parked inside the first report, then clears the flag; the
    // notify_all below wakes it.
    std::unique_lock<std::mutex> lock(sdk_->mu);
    sdk_->cv.wait(lock, [&] { return sdk_->blocked; });
    sdk_->block_first = false;
  }
  sdk_->cv.notify_all();
  // Waits until all five queued events have reached the SDK.
  sdk_->WaitFor(5);
  auto events = sdk_->Events();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(events[i].name, "e" + std::to_string(i));  // queued order kept
    EXPECT_NE(events[i].thread, std::this_thread::get_id());
  }
  // The flag is set once the first task returned; then events go on the caller's thread.
  while (!Reporter::Instance().first_event_handed()) std::this_thread::yield();
  // first_event_handed is true now, so this call reaches the SDK before Report returns; that is
  // why the size is checked without waiting.
  Reporter::Instance().Report("direct", {});
  events = sdk_->Events();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[5].name, "direct");
  EXPECT_EQ(events[5].thread, std::this_thread::get_id());
}

TEST_F(ReporterTest, StoppingTheWorkerDeliversEverythingQueued) {
  Reporter::Instance().Init({}, {}, {});
  {
    std::lock_guard<std::mutex> lock(sdk_->mu);
    sdk_->block_first = true;
  }
  for (int i = 0; i < 20; ++i) Reporter::Instance().Report("q" + std::to_string(i), {});
  // StopWorker blocks until the queue drains while the first report is held open, so the release
  // must come from another thread or StopWorker would never return.
  std::thread release([&] {
    std::unique_lock<std::mutex> lock(sdk_->mu);
    sdk_->cv.wait(lock, [&] { return sdk_->blocked; });
    sdk_->block_first = false;
    sdk_->cv.notify_all();
  });
  Reporter::Instance().StopWorker();
  release.join();
  EXPECT_EQ(sdk_->Events().size(), 20u);  // all delivered before StopWorker returned
  // With the worker gone, reports fall back to the caller's thread.
  Reporter::Instance().Report("after", {});
  EXPECT_EQ(sdk_->Events().back().thread, std::this_thread::get_id());
}

TEST_F(ReporterTest, ReportsRacingWithShutdownAreSafe) {
  Reporter::Instance().Init({}, {}, {});
  std::atomic<bool> go{true};
  std::atomic<int> sent{0};
  std::vector<std::thread> reporters;
  for (int t = 0; t < 4; ++t) {
    // Each thread counts a report only after Report has returned, so sent is the number of calls
    // the Reporter accepted.
    reporters.emplace_back([&] {
      while (go.load()) {
        Reporter::Instance().Report("race", {});
        sent++;
      }
    });
  }
  while (sent.load() < 200) std::this_thread::yield();
  // Stops while four threads keep reporting, so calls land before, during and after the switch
  // from queued to direct.
  Reporter::Instance().StopWorker();
  go = false;
  for (auto& r : reporters) r.join();
  EXPECT_EQ(sdk_->Events().size(), static_cast<size_t>(sent.load()));  // none lost
}

// What a queued task may do on the worker's thread: fail, or take the worker out of the facade
// (the worker then must outlive the task that stopped it).
TEST_F(ReporterTest, AQueuedTaskThatFailsOrStopsItsWorkerEndsOnlyItself) {
  // Each case gives what the first report does on the worker's thread and whether that event still
  // reaches the recorder.
  struct Case {
    const char* name;
    std::function<void()> on_first;
    bool first_arrives;
  } cases[] = {
      {"throws", [] { throw std::runtime_error("sdk broke"); }, false},
      {"stops the worker", [] { Reporter::Instance().StopWorker(); }, true},
      {"replaces the worker", [] { Reporter::Instance().Init({}, {}, {}); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sdk = std::make_shared<RecordingSdk>();
    std::atomic<int> calls{0};
    // event != "first" returns before calls++, so calls counts only "first" deliveries and
    // on_first runs for the first of them alone.
    sdk->before_report = [&, on_first = c.on_first](const std::string& event) {
      if (event != "first" || calls++ != 0) return;
      on_first();
    };
    // Each case gets a fresh SDK, installed before the reset and Init, so no case sees another's
    // events.
    Reporter::SetSdkForTesting(sdk);
    Reporter::Instance().ResetForTesting();
    Reporter::Instance().Init({}, {}, {});
    Reporter::Instance().Report("first", {});
    for (int i = 0; i < 3; ++i) Reporter::Instance().Report("later" + std::to_string(i), {});
    // The events queued behind the failing one, or sent directly after the stop, all arrive; so
    // does the first one unless it failed (its task has then taken its worker out).
    ASSERT_TRUE(test_support::WaitFor(
        [&] {
          const auto events = sdk->Events();
          auto arrived = [&](const char* name) {
            return std::any_of(events.begin(), events.end(), [&](const RecordedEvent& e) { return e.name == name; });
          };
          return arrived("later2") && (!c.first_arrives || arrived("first"));
        },
        std::chrono::seconds(10)));
    // Stops whichever worker is current now, so "after" goes directly and must be the last event.
    Reporter::Instance().StopWorker();
    Reporter::Instance().Report("after", {});
    const auto events = sdk->Events();
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.name);
    // later2 arrives exactly once whatever happened to the worker: nothing is lost or sent twice.
    EXPECT_EQ(std::count(names.begin(), names.end(), "later2"), 1);
    EXPECT_EQ(names.back(), "after");
    EXPECT_EQ(events.back().thread, std::this_thread::get_id());
    // Fresh state for the next case: frees the worker the task stopped, from this thread, once
    // its task has let go of this case's SDK.
    Reporter::Instance().ResetForTesting();
  }
}

// Tests ReportWorker on its own: tasks pushed from one thread run in push order, and the
// destructor at the end of the block runs every pending task.
TEST(ReportWorker, RunsTasksInOrderAndDrainsOnDestruction) {
  std::vector<int> order;
  std::mutex mu;
  {
    cobblet_report::ReportWorker worker;
    for (int i = 0; i < 100; ++i) {
      // Tasks run on the worker's thread; the mutex guards the shared vector.
      worker.Push([&, i] {
        std::lock_guard<std::mutex> lock(mu);
        order.push_back(i);
      });
    }
  }
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

}  // namespace
