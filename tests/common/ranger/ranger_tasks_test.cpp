// The download's tasks end whatever happens on them: a callback that throws, a pause that nobody
// lifts, an owner that goes away. Each case is bounded in time.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "src/common/ranger/task.h"
#include "tests/common/ranger/ranger_test_util.h"
#include "tests/support/wait_for.h"

namespace ranger {
namespace {

using devbackend::Faults;
using ranger_test::ExpectEndsWithin;
using ranger_test::Exists;
using ranger_test::MakeData;
using Clock = std::chrono::steady_clock;

class RangerTasksTest : public ranger_test::RangerTest {};

// Each case gives a fresh downloader two threads and two slices, makes at most one callback throw,
// and checks four things: the future yields the case's code rather than an exception, the result
// callback runs exactly once, the target exists only on SUCCESSED, and the state is back to idle.
TEST_F(RangerTasksTest, ThrowingCallbacksEndTheDownloadAndNeverHoldItsOwner) {
  // About 1.5 s of transfer, so that the progress and speed tasks report.
  server_.AddData("/f.bin", MakeData(300000, 21), Faults{.rate_limit = 100000});
  // verbose_throws_at set to nullptr means the verbose callback never throws; the table expects a
  // verbose throw to end in UNKNOWN_ERROR, while throws from the progress, speed or result
  // callback still expect SUCCESSED.
  struct Case {
    const char* name;
    const char* verbose_throws_at;  // the text at which the verbose callback throws
    bool progress_throws;
    bool speed_throws;
    bool result_throws;
    Result expected;
  };
  const Case cases[] = {
      {"verbose callback throws before the reports start", "Slice<1> start downloading.\n", false, false, false,
       UNKNOWN_ERROR},
      {"verbose callback throws while the reports run", "Start downloading.\n", false, false, false, UNKNOWN_ERROR},
      {"verbose callback throws at the end of the transfers", "Downloading end.\n", false, false, false,
       UNKNOWN_ERROR},
      {"progress callback throws", nullptr, true, false, false, SUCCESSED},
      {"speed callback throws", nullptr, false, true, false, SUCCESSED},
      {"result callback throws", nullptr, false, false, true, SUCCESSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is emptied on each pass, so a target left by an earlier case cannot make the
    // Exists check true.
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    auto downloader = std::make_unique<Ranger>();
    downloader->setThreadNum(2);
    downloader->setSlicePolicy(2, 2);
    // A null text becomes the empty string, and the lambda treats empty as never throwing, so only
    // an exact match, trailing newline included, throws.
    const std::string throw_at = c.verbose_throws_at ? c.verbose_throws_at : "";
    downloader->setVerboseFunctor([throw_at](const std::string& text) {
      if (!throw_at.empty() && text == throw_at) throw std::runtime_error("verbose callback");
    });
    // The counters are atomic because the callbacks run on the downloader's tasks, not on the test
    // thread.
    std::atomic<int> results{0};
    std::atomic<bool> progress_thrown{false};
    std::atomic<bool> speed_thrown{false};
    auto future = downloader->start(
        server_.Url("/f.bin"), Target(),
        [&](Result) {
          // Counted before the throw, so a throwing result callback still counts as its one
          // delivery.
          ++results;
          if (c.result_throws) throw std::runtime_error("result callback");
        },
        [&](int64_t, int64_t) {
          if (!c.progress_throws) return;
          // Set before throwing, so the check against progress_throws proves the callback was
          // reached during the transfer.
          progress_thrown = true;
          throw std::runtime_error("progress callback");
        },
        [&](int64_t) {
          if (!c.speed_throws) return;
          speed_thrown = true;
          throw std::runtime_error("speed callback");
        });
    // An ASSERT failure returns from the whole test function, so the remaining cases do not run.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    bool threw = false;
    Result result = UNKNOWN_ERROR;
    // Any exception from get() is caught and recorded, so it fails an expectation instead of
    // aborting the test.
    try {
      result = future.get();
    } catch (...) {
      threw = true;
    }
    EXPECT_FALSE(threw) << "the future yields a code, never an exception";
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(results.load(), 1);
    EXPECT_EQ(progress_thrown.load(), c.progress_throws);
    EXPECT_EQ(speed_thrown.load(), c.speed_throws);
    EXPECT_EQ(Exists(Target()), c.expected == SUCCESSED);
    EXPECT_EQ(downloader->currentState(), kDownloadIdle);
    // The destruction runs inside ExpectEndsWithin, which ends the whole program after 5 s rather
    // than leaving the test hung.
    ExpectEndsWithin(std::chrono::seconds(5), "destroying the downloader", [&] { downloader.reset(); });
  }
}

TEST_F(RangerTasksTest, PausedDownloadEndsAtOnceWhenStoppedOrLetGo) {
  server_.AddData("/f.bin", MakeData(1000000, 22), Faults{.rate_limit = 300000});
  // The file information takes 600 ms here.
  server_.AddData("/slow-head.bin", MakeData(1000000, 22), Faults{.rate_limit = 300000, .stall_head_ms = 600});
  enum class PauseBy { kPause, kForcePause, kPauseDuringFileInformation };
  enum class EndBy { kStop, kUserStopEvent, kDestroy };
  struct Case {
    const char* name;
    PauseBy pause_by;
    EndBy end_by;
  };
  const Case cases[] = {
      {"paused, then stopped", PauseBy::kPause, EndBy::kStop},
      {"paused, then the caller's stop event", PauseBy::kPause, EndBy::kUserStopEvent},
      {"paused, then the downloader destroyed", PauseBy::kPause, EndBy::kDestroy},
      {"held by force, then the downloader destroyed", PauseBy::kForcePause, EndBy::kDestroy},
      {"paused during the file information, then stopped", PauseBy::kPauseDuringFileInformation, EndBy::kStop},
      {"paused during the file information, then the downloader destroyed", PauseBy::kPauseDuringFileInformation,
       EndBy::kDestroy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    // Declared before the downloader, so at the end of a pass the downloader is destroyed first
    // and the event it was given still exists.
    Event user_stop;
    auto downloader = std::make_unique<Ranger>();
    downloader->setThreadNum(2);
    downloader->setSlicePolicy(2, 2);
    downloader->setUserStopEvent(&user_stop);
    std::atomic<int> results{0};
    // Starts at SUCCESSED, so reading CANCELED later proves the result callback actually delivered
    // that code.
    std::atomic<Result> delivered{SUCCESSED};
    const bool during_info = c.pause_by == PauseBy::kPauseDuringFileInformation;
    auto future = downloader->start(server_.Url(during_info ? "/slow-head.bin" : "/f.bin"), Target(), [&](Result r) {
      delivered = r;
      ++results;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(during_info ? 200 : 400));
    if (c.pause_by == PauseBy::kForcePause) {
      // forcePause is only tried once slices exist; a failed ASSERT here ends the whole test.
      ASSERT_TRUE(downloader->currentHasSliceSet());
      downloader->forcePause(true);
    } else {
      downloader->pause();
    }
    ASSERT_EQ(downloader->currentState(), kDownloadPaused);
    // Held long enough that the slices exist and nothing moves.
    std::this_thread::sleep_for(std::chrono::milliseconds(during_info ? 1000 : 300));
    // A zero wait only polls; timeout shows the paused download has not ended on its own.
    ASSERT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    const auto asked = Clock::now();
    switch (c.end_by) {
      case EndBy::kStop:
        downloader->stop();
        break;
      case EndBy::kUserStopEvent:
        user_stop.set();
        break;
      case EndBy::kDestroy:
        ExpectEndsWithin(std::chrono::seconds(5), "destroying the downloader", [&] { downloader.reset(); });
        break;
    }
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The future is allowed 5 s, but the end must come within 1 s of the request.
    EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(1000));
    EXPECT_EQ(future.get(), CANCELED);
    EXPECT_EQ(results.load(), 1);
    EXPECT_EQ(delivered.load(), CANCELED);
    EXPECT_FALSE(Exists(Target()));
    // The downloader is null only in the kDestroy cases; in the others it is destroyed here, under
    // the same 5 s bound.
    if (downloader) {
      ExpectEndsWithin(std::chrono::seconds(5), "destroying the downloader", [&] { downloader.reset(); });
    }
  }
}

TEST_F(RangerTasksTest, HeldCallbackHoldsNeitherTheOwnerNorTheNextStart) {
  // The task-end deadline is cut to 300 ms for this test; Restore puts the saved value back at
  // scope exit, even when an ASSERT returns early.
  const auto restore = TaskEndDeadline();
  SetTaskEndDeadlineForTesting(std::chrono::milliseconds(300));
  struct Restore {
    std::chrono::milliseconds deadline;
    ~Restore() { SetTaskEndDeadlineForTesting(deadline); }
  } restore_deadline{restore};
  // About 1.5 s of transfer, so that the progress task reports.
  const std::string data = MakeData(300000, 23);
  server_.AddData("/f.bin", data, Faults{.rate_limit = 200000});
  enum class Held { kResult, kProgress };
  enum class Then { kStartAgain, kDestroy, kWaitForTheEnd };
  struct Case {
    const char* name;
    Held held;
    Then then;
  };
  const Case cases[] = {
      {"result callback held, then a new start", Held::kResult, Then::kStartAgain},
      {"result callback held, then the downloader destroyed", Held::kResult, Then::kDestroy},
      {"progress callback held, the download ends", Held::kProgress, Then::kWaitForTheEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    // Let go at the end of the case whatever happened; bounded, so the test never waits for good.
    Event release;
    // Sets the event when the pass ends, including an early ASSERT return, so a held callback does
    // not stay blocked for the whole bound.
    struct Release {
      Event& event;
      ~Release() { event.set(); }
    } release_at_end{release};
    std::atomic<bool> held{false};
    // hold marks the callback as held, then blocks on release, with 20000 as the bound passed to
    // wait.
    auto hold = [&] {
      held = true;
      release.wait(20000);
    };
    auto downloader = std::make_unique<Ranger>();
    downloader->setThreadNum(2);
    downloader->setSlicePolicy(2, 2);
    auto future = downloader->start(
        server_.Url("/f.bin"), Target(),
        [&](Result) {
          if (c.held == Held::kResult) hold();
        },
        [&](int64_t, int64_t) {
          // exchange(true) makes only the first progress report hold; later reports see true and
          // return at once.
          if (c.held == Held::kProgress && !held.exchange(true)) hold();
        });
    // Waits up to 10 s for a callback to be blocked before any step of the case is taken.
    ASSERT_TRUE(test_support::WaitFor([&] { return held.load(); }, std::chrono::seconds(10)));

    const auto asked = Clock::now();
    switch (c.then) {
      case Then::kStartAgain:
        // The held download is over but still runs its task: it keeps the files, the start is refused.
        EXPECT_EQ(downloader->start(server_.Url("/f.bin"), Target()).get(), ALREADY_DOWNLOADING);
        EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(1500));
        release.set();
        EXPECT_EQ(future.get(), SUCCESSED);
        // Once the held task is released, a new download on the same downloader must succeed.
        EXPECT_EQ(Run(*downloader, server_.Url("/f.bin"), Target(), std::chrono::seconds(20)), SUCCESSED);
        break;
      case Then::kDestroy:
        // Destroying the owner must not wait on the held result callback; the future stays usable
        // afterwards and yields SUCCESSED once the callback is released.
        ExpectEndsWithin(std::chrono::seconds(5), "destroying the downloader", [&] { downloader.reset(); });
        EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(1500));
        release.set();
        EXPECT_EQ(future.get(), SUCCESSED);
        break;
      case Then::kWaitForTheEnd:
        // The end steps wait for the held report only up to the deadline.
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(future.get(), SUCCESSED);
        release.set();
        break;
    }
    // The whole file is compared with the served data, so a held callback must not leave a
    // truncated or altered target.
    EXPECT_TRUE(test_support::ReadFile(Target()) == data);
    if (downloader) {
      ExpectEndsWithin(std::chrono::seconds(5), "destroying the downloader", [&] { downloader.reset(); });
    }
  }
}

}  // namespace
}  // namespace ranger
