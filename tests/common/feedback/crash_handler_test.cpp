// The crash handler's two installer_crash events and its log lines, from crash records made
// here, with a recording SDK and the wait replaced.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/common/base/setting_switch.h"
#include "src/common/feedback/crash_handler.h"
#include "tests/common/report/recording_sdk.h"
#include "tests/src/log_capture.h"

namespace {

namespace crash = platform::crash;
using cobblet_report::Reporter;

// Registers the log-capture environment at static initialization so that test_log::Mark and
// test_log::Logged can see the handler's log lines; the pointer is kept only so the registration
// runs.
[[maybe_unused]] const auto* const g_log = ::testing::AddGlobalTestEnvironment(new test_log::Environment());

// The file name the module lookup reports for this test program; the first test asserts it before
// building expected strings from it.
constexpr char kSelf[] = "feedback_crash_handler_test";
// An address the tests expect to lie in no loaded module; with a null base its offset is the
// address itself, 0x1234, which is 4660 in decimal.
const void* const kOutside = reinterpret_cast<const void*>(0x1234);

// Kept out of line, with an asm body the compiler cannot drop, so its address is a real code
// address inside this program.
__attribute__((noinline)) void SomeFunctionHere() { asm volatile(""); }

const void* Here() { return reinterpret_cast<const void*>(&SomeFunctionHere); }
// An address that resolves to the C library, giving frames a second module distinct from this
// program.
const void* InLibc() { return reinterpret_cast<const void*>(&::getpid); }

class CrashHandlerTest : public ::testing::Test {
 protected:
  // The SDK is installed before the reset so that the fresh reporter sends to it. The wait
  // replacement records each requested duration and how many events had been sent when it ran, so
  // the test can tell the wait came after both reports.
  void SetUp() override {
    Reporter::SetSdkForTesting(sdk_);
    Reporter::Instance().ResetForTesting();
    feedback::SetCrashWaitForTesting([this](std::chrono::milliseconds d) {
      waits_.push_back(d);
      events_at_wait_ = sdk_->Events().size();
    });
  }
  // Undoes SetUp in reverse order, so no later test reaches this fixture's SDK or a wait that
  // captures a destroyed fixture.
  void TearDown() override {
    feedback::SetCrashWaitForTesting(nullptr);
    Reporter::Instance().ResetForTesting();
    Reporter::SetSdkForTesting(nullptr);
  }

  // Stores at most crash::kMaxFrames frames, but frame_count takes the full vector size, so with
  // more frames than fit the two disagree; with eight or fewer they match.
  static crash::CrashRecord Record(uint32_t code, const void* address, std::vector<const void*> frames) {
    crash::CrashRecord r;
    r.code = code;
    r.address = address;
    for (size_t i = 0; i < frames.size() && i < crash::kMaxFrames; ++i) r.frames[i] = frames[i];
    r.frame_count = frames.size();
    return r;
  }

  std::shared_ptr<RecordingSdk> sdk_ = std::make_shared<RecordingSdk>();
  std::vector<std::chrono::milliseconds> waits_;
  // A value of 2 means both reports were sent before the wait began.
  size_t events_at_wait_ = 0;
};

TEST_F(CrashHandlerTest, ReportsShortThenFullEventAndLogsTheFacts) {
  const feedback::ModuleRecord self = feedback::GetModuleOfAddress(Here());
  const feedback::ModuleRecord libc = feedback::GetModuleOfAddress(InLibc());
  ASSERT_EQ(self.name, kSelf);
  const size_t mark = test_log::Mark();

  // The three frames cover this program, the C library, and an address in no module.
  EXPECT_EQ(feedback::HandleCrash(Record(crash::kAccessViolation, Here(), {Here(), InLibc(), kOutside})), 0);

  const auto events = sdk_->Events();
  ASSERT_EQ(events.size(), 2u);
  const std::string version = GetSelfFileVersion();
  // The short report: only the three values, so it arrives even when the second cannot be built.
  EXPECT_EQ(events[0].name, "installer_crash");
  EXPECT_EQ(events[0].params,
            (EventParams{{"code", "3221225477"}, {"type", "0"}, {"installer_version", version}}));
  EXPECT_EQ(events[1].name, "installer_crash");
  // Gives a frame's decimal offset from its module base; for example, address 0x1500 in a module
  // based at 0x1000 gives "1280".
  const auto offset = [](const void* a, const void* base) {
    return std::to_string(reinterpret_cast<uintptr_t>(a) - reinterpret_cast<uintptr_t>(base));
  };
  // extra_code is module|base|address for the crash address in pointer format, and each
  // detail_code_i is module|decimal offset for frame i.
  EXPECT_EQ(events[1].params, (EventParams{
                                  {"code", "3221225477"},
                                  {"type", "1"},
                                  {"installer_version", version},
                                  {"extra_code", fmt::format("{}|{:p}|{:p}", kSelf, self.base, Here())},
                                  {"detail_code_0", std::string(kSelf) + "|" + offset(Here(), self.base)},
                                  {"detail_code_1", "libc.so.6|" + offset(InLibc(), libc.base)},
                                  {"detail_code_2", "Unknown|4660"},
                              }));
  // Confirms that pointers are formatted with a 0x prefix, which the exact comparison above cannot
  // show because both sides are formatted the same way.
  EXPECT_TRUE(events[1].params.at("extra_code").starts_with(std::string(kSelf) + "|0x"));

  // The wait comes after both reports.
  EXPECT_EQ(waits_, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2000)});
  EXPECT_EQ(events_at_wait_, 2u);

  // For the frame outside every module, the expected log line shows a 0x0 base and the raw
  // address.
  for (const std::string& line : {
           fmt::format("Crash detected! Code: 0xC0000005, Address: {:p}", Here()),
           fmt::format("Module: {} Base: {:p}", kSelf, self.base),
           std::string("frames 3"),
           fmt::format("[0] {} {:p} {:p}", kSelf, self.base, Here()),
           fmt::format("[1] libc.so.6 {:p} {:p}", libc.base, InLibc()),
           std::string("[2] Unknown 0x0 0x1234"),
       }) {
    EXPECT_TRUE(test_log::Logged(mark, line));
  }
}

TEST_F(CrashHandlerTest, AnAddressOutsideEveryModuleIsUnknownWithANullBase) {
  const size_t mark = test_log::Mark();
  feedback::HandleCrash(Record(crash::kAccessViolation, kOutside, {kOutside}));
  const auto events = sdk_->Events();
  ASSERT_EQ(events.size(), 2u);
  // With no module, the base prints as 0x0 and the detail offset is the address itself: 0x1234
  // gives 4660.
  EXPECT_EQ(events[1].params.at("extra_code"), "Unknown|0x0|0x1234");
  EXPECT_EQ(events[1].params.at("detail_code_0"), "Unknown|4660");
  EXPECT_TRUE(test_log::Logged(mark, "Crash detected! Code: 0xC0000005, Address: 0x1234"));
  EXPECT_TRUE(test_log::Logged(mark, "Module: Unknown Base: 0x0"));
}

TEST_F(CrashHandlerTest, DetailCodesFollowTheCapturedFramesUpToEight) {
  // Covers no frames, one frame, one short of crash::kMaxFrames, and exactly crash::kMaxFrames.
  for (size_t count : {size_t{0}, size_t{1}, size_t{7}, size_t{8}}) {
    // Clears the previous count's events so that each pass sees only its own two.
    sdk_->events.clear();
    feedback::HandleCrash(Record(crash::kCppException, Here(), std::vector<const void*>(count, Here())));
    const auto events = sdk_->Events();
    ASSERT_EQ(events.size(), 2u) << count;
    EXPECT_EQ(events[0].params.at("code"), "3765269347") << count;
    const EventParams& full = events[1].params;
    // For example, a count of 7 gives 4 + 7 = 11 parameters.
    EXPECT_EQ(full.size(), 4 + count) << count;  // code, type, installer_version, extra_code
    // Checks one index past crash::kMaxFrames, so a detail code beyond the limit would be caught.
    for (size_t i = 0; i < crash::kMaxFrames + 1; ++i) {
      EXPECT_EQ(full.count("detail_code_" + std::to_string(i)), i < count ? 1u : 0u) << count << " " << i;
    }
  }
  // A record claiming more frames than it can hold still gives eight.
  sdk_->events.clear();
  crash::CrashRecord r = Record(crash::kAccessViolation, Here(), std::vector<const void*>(8, Here()));
  // The handler must cap the count at the array size, so detail_code_7 is the last one.
  r.frame_count = 12;
  feedback::HandleCrash(r);
  EXPECT_EQ(sdk_->Events().at(1).params.count("detail_code_8"), 0u);
  EXPECT_EQ(sdk_->Events().at(1).params.count("detail_code_7"), 1u);
}

// Only addresses inside a module get a non-null base, and that base must not lie above the
// address; both the outside address and null give "Unknown".
TEST(GetModuleOfAddress, NamesTheModuleAfterTheLastSlash) {
  struct Case {
    const void* address;
    std::string name;
    bool has_base;
  } cases[] = {
      {Here(), kSelf, true},
      {InLibc(), "libc.so.6", true},
      {kOutside, "Unknown", false},
      {nullptr, "Unknown", false},
  };
  for (const Case& c : cases) {
    const feedback::ModuleRecord m = feedback::GetModuleOfAddress(c.address);
    EXPECT_EQ(m.name, c.name) << c.address;
    EXPECT_EQ(m.base != nullptr, c.has_base) << c.address;
    if (c.has_base) {
      EXPECT_LE(m.base, c.address);
    }
  }
}

}  // namespace
