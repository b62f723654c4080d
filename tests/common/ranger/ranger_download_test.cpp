// Whole downloads against the loopback range server: sizes, transfers, callbacks, limits and
// control (refusals, pause, resume, stop).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "src/common/ranger/entry_handler.h"
#include "tests/common/ranger/ranger_test_util.h"
#include "tests/support/scoped_override.h"

namespace ranger {
namespace {

using ranger_test::Exists;
using ranger_test::MakeData;
using test_support::ReadFile;
using Clock = std::chrono::steady_clock;

// Fixture base from the shared test utilities; it provides the loopback server_ and the temporary
// folder dir_ that Target() builds paths in.
class RangerDownloadTest : public ranger_test::RangerTest {};

// Each case pairs a file size with the Range headers a fresh download must send, so the slicing
// plan is checked byte for byte.
TEST_F(RangerDownloadTest, SizesAndTransfers) {
  struct Case {
    int64_t size;
    // The order does not matter: both lists are sorted before they are compared.
    std::vector<std::string> ranges;  // expected Range headers of a fresh download
  };
  // With the default plan, 15728640 bytes (15 MiB) is still one slice, and one byte more gives
  // 10485760-byte slices. 31457287 bytes therefore makes three full slices plus a 7-byte tail,
  // 31457280-31457286, as the last expected header shows.
  const Case cases[] = {
      {0, {}},
      {1, {"bytes=0-0"}},
      {15728640, {"bytes=0-15728639"}},
      {15728641, {"bytes=0-10485759", "bytes=10485760-15728640"}},
      {31457287, {"bytes=0-10485759", "bytes=10485760-20971519", "bytes=20971520-31457279", "bytes=31457280-31457286"}},
  };
  for (const Case& c : cases) {
    // A size of 0 is included; the expected list for it is empty, so that download must make no
    // GET at all.
    const std::string data = MakeData(static_cast<size_t>(c.size), static_cast<uint64_t>(c.size) + 3);
    server_.AddData("/f.bin", data);
    // The same ranges are expected for 1 and 8 threads, so the number of threads must not change
    // the plan.
    for (int threads : {1, 8}) {
      SCOPED_TRACE("size " + std::to_string(c.size) + " threads " + std::to_string(threads));
      // Only the requests of this run are compared; the log would otherwise hold the other thread
      // count's transfers too.
      server_.ClearLog();
      Ranger downloader;
      downloader.setThreadNum(threads);
      const std::string target = Target("out-" + std::to_string(threads) + ".bin");
      ASSERT_EQ(Run(downloader, server_.Url("/f.bin"), target), SUCCESSED);
      EXPECT_TRUE(ReadFile(target) == data);
      // A finished download leaves neither the partial file nor the index behind.
      EXPECT_FALSE(Exists(target + ".ranger"));
      EXPECT_FALSE(Exists(target + ".rgindex"));
      std::vector<std::string> ranges;
      // The log also holds the file-information request, which has no Range, so only GETs are
      // collected.
      for (const auto& r : server_.Log()) {
        if (r.method == "GET") ranges.push_back(r.range);
      }
      std::sort(ranges.begin(), ranges.end());
      auto expected = c.ranges;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(ranges, expected);
      // After the result is delivered the downloader is back to idle, ready for another start.
      EXPECT_EQ(downloader.currentState(), kDownloadIdle);
      std::filesystem::remove(target);
    }
  }
}

// Policy 2 with 16 splits 1000003 bytes into a fixed count of slices, which gives unequal sizes;
// eight threads take them in turns.
TEST_F(RangerDownloadTest, FixedCountSlicesWithManyTransfers) {
  const std::string data = MakeData(1000003, 5);
  server_.AddData("/f.bin", data);
  Ranger downloader;
  downloader.setThreadNum(8);
  downloader.setSlicePolicy(2, 16);
  downloader.setDiskCacheSize(64 * 1024);  // small caches: many writes through the cache path
  ASSERT_EQ(Run(downloader, server_.Url("/f.bin"), Target()), SUCCESSED);
  EXPECT_TRUE(ReadFile(Target()) == data);
  // The bytes fetched equal the file size: no slice is fetched twice or overlaps another.
  EXPECT_EQ(ranger_test::FetchedBytes(server_.Log(), "/f.bin"), 1000003);
}

// Each policy/value pair yields no usable slices for a 10-byte file: 11 fixed slices for 10 bytes,
// a slice size of 0, and a policy number of 9.
TEST_F(RangerDownloadTest, PlanWithoutSlicesEndsWithUnknownError) {
  server_.AddData("/f.bin", MakeData(10));
  for (auto [policy, value] : {std::pair<int32_t, int64_t>{2, 11}, {1, 0}, {9, 1}}) {
    Ranger downloader;
    downloader.setSlicePolicy(policy, value);
    EXPECT_EQ(Run(downloader, server_.Url("/f.bin"), Target()), UNKNOWN_ERROR) << policy;
    // No target file is created when planning fails.
    EXPECT_FALSE(Exists(Target()));
    // The download is over: the next start is accepted.
    EXPECT_EQ(downloader.currentState(), kDownloadIdle);
  }
}

TEST_F(RangerDownloadTest, Refusals) {
  // At 200000 B/s the 400000-byte file takes about 2 s, so it is still running when the second
  // start comes.
  server_.AddData("/slow.bin", MakeData(400000), devbackend::Faults{.rate_limit = 200000});
  server_.AddData("/f.bin", MakeData(1000));
  Ranger downloader;

  struct Case {
    std::string url;
    std::string target;
    Result expected;
  };
  // Refused inputs: an empty URL, a target that names a folder (trailing slash), and file names
  // holding '?', '|' or ':'.
  const Case cases[] = {
      {"", Target(), INVALID_URL},
      {server_.Url("/f.bin"), (dir_.path() / "sub").string() + "/", INVALID_TARGET_FILE_PATH},
      {server_.Url("/f.bin"), Target("a?b"), INVALID_TARGET_FILE_PATH},
      {server_.Url("/f.bin"), Target("a|b"), INVALID_TARGET_FILE_PATH},
      {server_.Url("/f.bin"), Target("a:b"), INVALID_TARGET_FILE_PATH},
  };
  // The result callback is expected on a thread other than the caller's, even for a refusal that
  // ends at once.
  const auto caller = std::this_thread::get_id();
  for (const Case& c : cases) {
    std::atomic<int> calls{0};
    std::thread::id where;
    auto future = downloader.start(c.url, c.target, [&](Result r) {
      EXPECT_EQ(r, c.expected);
      where = std::this_thread::get_id();
      ++calls;
    });
    // The future and the callback carry the same code, and the callback runs exactly once.
    EXPECT_EQ(future.get(), c.expected) << c.target;
    EXPECT_EQ(calls.load(), 1);
    EXPECT_NE(where, caller);
  }
  // A refusal leaves no current download registered.
  EXPECT_FALSE(downloader.hasCurrentDownload());
  // Without a result callback nothing runs for a refusal: the code is there when start returns.
  EXPECT_EQ(downloader.start("", Target()).wait_for(std::chrono::milliseconds(0)), std::future_status::ready);

  // A second start while one runs is refused; the running one is not disturbed.
  auto running = downloader.start(server_.Url("/slow.bin"), Target("slow.bin"));
  // Gives the slow download time to pass the file-information step and start its slices.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(downloader.start(server_.Url("/f.bin"), Target()).get(), ALREADY_DOWNLOADING);
  // Options cannot be changed while a download runs.
  EXPECT_FALSE(downloader.setThreadNum(4));
  EXPECT_EQ(running.get(), SUCCESSED);
  // Blanks around the URL are trimmed; a URL of blanks fails the file information.
  EXPECT_EQ(Run(downloader, "  " + server_.Url("/f.bin") + " ", Target()), SUCCESSED);
  // Unlike the empty URL above, a URL of blanks passes the first check and only fails at the
  // file-information request.
  EXPECT_EQ(Run(downloader, "   ", Target("blank.bin")), FETCH_FILE_INFO_FAILED);
  EXPECT_TRUE(downloader.setThreadNum(4));
  EXPECT_EQ(downloader.options().thread_num, 4);
  // A thread count of 0 is accepted and stored as 1.
  EXPECT_TRUE(downloader.setThreadNum(0));
  EXPECT_EQ(downloader.options().thread_num, 1);
  // 101 is refused and the stored value is left as it was.
  EXPECT_FALSE(downloader.setThreadNum(101));
  EXPECT_EQ(downloader.options().thread_num, 1);
}

// Two fixed slices at 250000 B/s each; the file takes about 2.4 s, long enough for several
// reports.
TEST_F(RangerDownloadTest, ProgressAndSpeedReports) {
  const int64_t size = 1200000;
  const std::string data = MakeData(size);
  server_.AddData("/f.bin", data, devbackend::Faults{.rate_limit = 250000});
  Ranger downloader;
  downloader.setThreadNum(2);
  downloader.setSlicePolicy(2, 2);
  std::mutex mutex;
  std::vector<std::pair<int64_t, int64_t>> progress;
  std::vector<int64_t> speeds;
  const auto caller = std::this_thread::get_id();
  // Set if any report runs on the caller's thread; the reports must all come from downloader
  // threads.
  std::atomic<bool> on_caller{false};
  auto future = downloader.start(
      server_.Url("/f.bin"), Target(), nullptr,
      [&](int64_t total, int64_t done) {
        std::lock_guard<std::mutex> lock(mutex);
        on_caller = on_caller || std::this_thread::get_id() == caller;
        progress.emplace_back(total, done);
      },
      [&](int64_t bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        on_caller = on_caller || std::this_thread::get_id() == caller;
        speeds.push_back(bytes);
      });
  ASSERT_EQ(future.get(), SUCCESSED);
  EXPECT_TRUE(ReadFile(Target()) == data);
  EXPECT_FALSE(on_caller);
  // About 2.4 s of transfer: several progress reports and at least one speed report.
  ASSERT_GE(progress.size(), 3u);
  ASSERT_GE(speeds.size(), 1u);
  int64_t last = 0;
  // Every progress report gives the full size as its total, and the done count never goes down or
  // beyond the size.
  for (const auto& [total, done] : progress) {
    EXPECT_EQ(total, size);
    EXPECT_GE(done, last);
    EXPECT_LE(done, size);
    last = done;
  }
  // Speed reports are non-negative, and their sum lies between one byte and the file size.
  int64_t sum = 0;
  for (int64_t s : speeds) {
    EXPECT_GE(s, 0);
    sum += s;
  }
  EXPECT_LE(sum, size);
  EXPECT_GT(sum, 0);
}

TEST_F(RangerDownloadTest, MaxSpeedCapsTheDownload) {
  const std::string data = MakeData(1600000);
  server_.AddData("/f.bin", data);
  Ranger downloader;
  downloader.setThreadNum(2);
  downloader.setSlicePolicy(2, 2);
  // The file is split into two slices so the cap is shared between parallel transfers.
  downloader.setMaxSpeed(800000);  // 400000 per slice
  auto begin = Clock::now();
  ASSERT_EQ(Run(downloader, server_.Url("/f.bin"), Target()), SUCCESSED);
  // 1600000 bytes at 800000 B/s take about 2 s; the first reads may come in one burst.
  EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(1200));
  EXPECT_TRUE(ReadFile(Target()) == data);
}

// The server stops sending after 1000 bytes for 30 s, so the slice falls below the minimum speed
// and is failed.
TEST_F(RangerDownloadTest, MinSpeedFailsAStalledSlice) {
  server_.AddData("/f.bin", MakeData(100000),
                  devbackend::Faults{.stall_after_bytes = 1000, .stall_ms = 30000});
  Ranger downloader;
  downloader.setMinSpeed(1000, 1);
  // With a limit of 2 failures the slice is tried twice and then the whole download fails.
  downloader.setSliceMaxFailedTimes(2);
  EXPECT_EQ(Run(downloader, server_.Url("/f.bin"), Target()), SLICE_DOWNLOAD_FAILED);
  EXPECT_FALSE(Exists(Target()));
  // Without this, the stalled responses would not yet be logged and the count of GETs below would
  // be short.
  server_.Stop();  // ends the stalled responses, so they reach the log
  int gets = 0;
  for (const auto& r : server_.Log()) gets += r.method == "GET";
  // Exactly two GETs: the first attempt and one retry, both of the single slice of this
  // 100000-byte file.
  EXPECT_EQ(gets, 2);
}

TEST_F(RangerDownloadTest, PauseResumeAndStop) {
  const int64_t size = 1000000;
  const std::string data = MakeData(size);
  // Two slices at 400000 B/s each make the 1000000 bytes last about 1.25 s, so 400 ms in the
  // download is mid-transfer.
  server_.AddData("/f.bin", data, devbackend::Faults{.rate_limit = 400000});
  Ranger downloader;
  downloader.setThreadNum(2);
  downloader.setSlicePolicy(2, 2);
  std::atomic<int64_t> done{0};
  auto future = downloader.start(server_.Url("/f.bin"), Target(), nullptr,
                                 [&](int64_t, int64_t d) { done = d; });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_EQ(downloader.currentState(), kDownloadRunning);
  downloader.pause();
  // The state changes as soon as pause() returns.
  EXPECT_EQ(downloader.currentState(), kDownloadPaused);
  // Reads already in flight may still land during this wait; the progress count is sampled only
  // after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  int64_t held = done.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The count is unchanged 1.1 s later, so the transfers are held and not merely slowed.
  EXPECT_EQ(done.load(), held) << "no bytes arrive while paused";
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  downloader.resume();
  EXPECT_EQ(downloader.currentState(), kDownloadRunning);
  // After resume the same future completes with the whole file.
  ASSERT_EQ(future.get(), SUCCESSED);
  EXPECT_TRUE(ReadFile(Target()) == data);

  // Stop while running, and stop while paused: both end with CANCELED within about a second.
  for (bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "paused" : "running");
    // The target from the first run is removed so that Exists() below reflects only this run.
    std::filesystem::remove(Target());
    auto run = downloader.start(server_.Url("/f.bin"), Target());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (paused) downloader.pause();
    auto asked = Clock::now();
    downloader.stop();
    // stop() sets idle at once, before the worker has delivered CANCELED.
    EXPECT_EQ(downloader.currentState(), kDownloadIdle);
    ASSERT_EQ(run.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(1500));
    EXPECT_EQ(run.get(), CANCELED);
    // A stopped download leaves no target, but keeps its partial file and index for a later
    // resume.
    EXPECT_FALSE(Exists(Target()));
    EXPECT_TRUE(Exists(Target() + ".ranger"));
    EXPECT_TRUE(Exists(Target() + ".rgindex"));
  }
}

TEST_F(RangerDownloadTest, StopDuringFileInformation) {
  // The file-information request stalls for 20 s, so the stop lands inside it.
  server_.AddData("/f.bin", MakeData(1000), devbackend::Faults{.stall_head_ms = 20000});
  Ranger downloader;
  auto future = downloader.start(server_.Url("/f.bin"), Target());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto asked = Clock::now();
  downloader.stop();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  // The stop interrupts the stalled request instead of waiting out the 20 s.
  EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(1500));
  EXPECT_EQ(future.get(), CANCELED);
  // The next start is accepted and not affected by the earlier stop.
  server_.SetFaults("/f.bin", {});
  EXPECT_EQ(Run(downloader, server_.Url("/f.bin"), Target()), SUCCESSED);
}

TEST_F(RangerDownloadTest, PauseDuringFileInformationIsKeptForTheSlices) {
  // The file information takes 600 ms; the pause comes while it is asked for.
  const std::string data = MakeData(200000, 8);
  // 200000 bytes fit in one slice with the default plan, so a finished run makes exactly one GET.
  server_.AddData("/f.bin", data, devbackend::Faults{.stall_head_ms = 600});
  auto gets = [&] {
    int n = 0;
    for (const auto& r : server_.Log()) n += r.method == "GET";
    return n;
  };
  for (bool resume_early : {false, true}) {
    SCOPED_TRACE(resume_early ? "resumed before the slices start" : "resumed after the slices exist");
    server_.ClearLog();
    std::filesystem::remove(Target());
    Ranger downloader;
    auto future = downloader.start(server_.Url("/f.bin"), Target());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // At 200 ms the file information is still pending, so no slice set exists yet.
    ASSERT_FALSE(downloader.currentHasSliceSet());
    downloader.pause();
    EXPECT_EQ(downloader.currentState(), kDownloadPaused);
    // In the early case, the resume comes before the file information returns, and the run goes on
    // as if never paused.
    if (resume_early) {
      downloader.resume();
      EXPECT_EQ(downloader.currentState(), kDownloadRunning);
      ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    } else {
      // 1400 ms is past the 600 ms request, so the slice set is built while still paused.
      std::this_thread::sleep_for(std::chrono::milliseconds(1400));
      EXPECT_TRUE(downloader.currentHasSliceSet());
      EXPECT_EQ(downloader.currentState(), kDownloadPaused);
      EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
      // The pause taken during the file-information step holds the slices that are built after it:
      // none has started.
      EXPECT_EQ(gets(), 0) << "no slice transfers while paused";
      downloader.resume();
    }
    ASSERT_EQ(future.get(), SUCCESSED);
    EXPECT_TRUE(ReadFile(Target()) == data);
    // In both cases exactly one GET is made, for the one slice.
    EXPECT_EQ(gets(), 1);
  }
}

TEST_F(RangerDownloadTest, UserStopEventAndWaitCurrent) {
  server_.AddData("/f.bin", MakeData(1000000), devbackend::Faults{.rate_limit = 300000});
  Ranger downloader;
  Event user_stop;
  // An external event the downloader watches; setting it cancels the running download like stop().
  downloader.setUserStopEvent(&user_stop);
  std::atomic<int> results{0};
  auto future = downloader.start(server_.Url("/f.bin"), Target(), [&](Result) { ++results; });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  user_stop.set();
  // Blocks until the current download has finished, so the counts below are final.
  downloader.waitCurrent();
  EXPECT_EQ(future.get(), CANCELED);
  // The result callback runs once, with CANCELED.
  EXPECT_EQ(results.load(), 1);
  EXPECT_FALSE(Exists(Target()));
}

TEST_F(RangerDownloadTest, ForcePauseHoldsTransfers) {
  // 800000 bytes at 400000 B/s take about 2 s, so at 300 ms the slices exist and are transferring.
  server_.AddData("/f.bin", MakeData(800000), devbackend::Faults{.rate_limit = 400000});
  Ranger downloader;
  std::atomic<int64_t> done{0};
  auto future = downloader.start(server_.Url("/f.bin"), Target(), nullptr, [&](int64_t, int64_t d) { done = d; });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(downloader.currentHasSliceSet());
  // forcePause(true) acts like pause and reports the paused state; forcePause(false) puts the
  // download back to running.
  downloader.forcePause(true);
  EXPECT_EQ(downloader.currentState(), kDownloadPaused);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  int64_t held = done.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // The progress count is held while force-paused.
  EXPECT_EQ(done.load(), held);
  downloader.forcePause(false);
  EXPECT_EQ(downloader.currentState(), kDownloadRunning);
  EXPECT_EQ(future.get(), SUCCESSED);
}

TEST_F(RangerDownloadTest, VerboseTextsOnlyThroughTheCallback) {
  server_.AddData("/f.bin", MakeData(5000));
  // A failed option of the file-information request is reported with its text and the request
  // goes on.
  struct Case {
    const char* name;
    // CURLoption{} is zero, so the first case makes no option fail.
    CURLoption failed_option;  // 0: none
    std::vector<std::string> texts;
  } cases[] = {
      {"a plain download", CURLoption{}, {"File size: 5000.\n", "Slice<1>, Range: 0-4999.\n", "All success!\n"}},
      {"no signals", CURLOPT_NOSIGNAL,
       {"curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) failed, return: 43.\n", "File size: 5000.\n", "All success!\n"}},
      {"connect time-out", CURLOPT_CONNECTTIMEOUT_MS,
       {"curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options_->network_conn_timeout) failed, return: 43.\n",
        "All success!\n"}},
      {"body callback", CURLOPT_WRITEFUNCTION,
       {"curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, __WriteBodyCallback) failed, return: 43.\n", "All success!\n"}},
      {"header callback", CURLOPT_HEADERFUNCTION,
       {"curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, __WriteHeaderCallback) failed, return: 43.\n",
        "All success!\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For this scope, the file-information request is made to fail on setting c.failed_option; the
    // override is undone when the loop body ends.
    test_support::ScopedOverride<int> failed(SetFailedFileInfoOptionForTesting, c.failed_option);
    Ranger downloader;
    std::mutex mutex;
    std::vector<std::string> texts;
    downloader.setVerboseFunctor([&](const std::string& t) {
      std::lock_guard<std::mutex> lock(mutex);
      texts.push_back(t);
    });
    // Each failed option is reported and the download still succeeds.
    ASSERT_EQ(Run(downloader, server_.Url("/f.bin"), Target()), SUCCESSED);
    // Only the listed texts are looked for; other texts may come between them.
    for (const std::string& text : c.texts) {
      EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << text;
    }
    // The folder is emptied so that each case downloads from nothing.
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
  }
}

}  // namespace
}  // namespace ranger
