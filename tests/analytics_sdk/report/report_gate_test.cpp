// The gate the SDK's exit closes: it refuses the calls that come later and waits, with a
// bound, for the ones it admitted before.
#include "analytics_sdk/report/report_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/wait_for.h"

namespace Vintor {
namespace {

using namespace std::chrono_literals;

// Far longer than any wait that is not lost: an exit that waits it whole missed its wake-up.
constexpr std::chrono::milliseconds kLongBound = 30s;
// An exit that was woken returns well within this.
constexpr std::chrono::milliseconds kPromptly = 5s;

TEST(ReportGateTest, ExitWaitsForTheAdmittedCallsWithinItsBound) {
  ReportGate idle;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.CloseAndWait(kLongBound));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptly);
  EXPECT_FALSE(idle.Enter());

  ReportGate busy;
  ASSERT_TRUE(busy.Enter());
  EXPECT_FALSE(busy.CloseAndWait(50ms));  // the admitted call still runs at the bound
  EXPECT_FALSE(busy.Enter());
  std::thread leaving([&busy] {
    std::this_thread::sleep_for(20ms);
    busy.Leave();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(busy.CloseAndWait(kLongBound));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptly);
  leaving.join();
}

// Callers enter and leave in a loop while the exit closes the gate; the last to give its count
// back may be a call the close refused. Every round's exit returns as soon as no call is under
// way, far within its bound.
TEST(ReportGateTest, ExitReturnsOnceTheLastCallLeftOrWasRefused) {
  constexpr int kRounds = 200;
  constexpr int kCallers = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ReportGate gate;
    std::atomic<int> calls{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&gate, &calls] {
        while (gate.Enter()) {
          calls.fetch_add(1);
          gate.Leave();
        }
      });
    }
    const bool looping = test_support::WaitFor([&calls] { return calls.load() >= 100; });
    const auto start = std::chrono::steady_clock::now();
    const bool idle = gate.CloseAndWait(kLongBound);
    const auto waited = std::chrono::steady_clock::now() - start;
    for (auto& caller : callers) caller.join();
    ASSERT_TRUE(looping);
    EXPECT_TRUE(idle);
    ASSERT_LT(waited, kPromptly) << "the exit slept through the last call's end";
  }
}

}  // namespace
}  // namespace Vintor
