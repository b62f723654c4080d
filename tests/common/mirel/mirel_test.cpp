/*
 * Checks the JSON helpers and the bridge to the device-id library. When MIREL_NEXT_TO_BINARY is
 * defined, the bridge tests steer the library through FAKE_MIREL_* environment variables and read
 * back the call log named by FAKE_MIREL_LOG. Otherwise a single test covers a missing library.
 * Each bridge test resets the loader and the MirelDulo state first, so a library loaded or an id
 * cached by an earlier test cannot carry over.
 */
#include "src/common/mirel_dulo.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "src/common/base/device_id.h"
#include "tests/support/files.h"
#include "tests/support/scoped_machine.h"

namespace {

using test_support::ReadFile;

TEST(MirelJson, EscapeAndMap) {
  using mirel_dulo::JsonEscape;
  EXPECT_EQ(JsonEscape(""), "");
  // Bytes outside ASCII pass through unchanged; only quote, backslash and control characters are
  // escaped.
  EXPECT_EQ(JsonEscape("plain text ü"), "plain text ü");
  EXPECT_EQ(JsonEscape("a\tb"), "a\\tb");
  EXPECT_EQ(JsonEscape("\x1f"), "\\u001F");
  EXPECT_EQ(JsonEscape("q\"b\\\b\f\n\r"), "q\\\"b\\\\\\b\\f\\n\\r");
  EXPECT_EQ(JsonEscape(std::string("a\nb\0c", 5)), "a\\nb");  // stops at the first NUL
  EXPECT_EQ(mirel_dulo::MapToJson({}), "{}");
  // Keys come out in sorted order: "A" precedes "GUID" although it was given second.
  EXPECT_EQ(mirel_dulo::MapToJson({{"GUID", "abc"}, {"A", "x\"y"}}), "{\"A\":\"x\\\"y\",\"GUID\":\"abc\"}");
  EXPECT_EQ(mirel_dulo::MapToJson({{"k\"ey", "v"}}), "{\"k\"ey\":\"v\"}");  // keys are not escaped
}

#ifdef MIREL_NEXT_TO_BINARY

class MirelBridgeTest : public testing::Test {
 protected:
  void SetUp() override {
    log_ = dir_.path() / "calls.log";
    setenv("FAKE_MIREL_LOG", log_.c_str(), 1);
    // Both singletons keep state across tests, so they are reset before each one.
    mirel_dulo::MirelDll::GetInstance().ResetForTesting();
    mirel_dulo::MirelDulo::ResetForTesting();
  }
  void TearDown() override {
    // Unsetting the modes returns the library to its "ok" defaults for the next test.
    unsetenv("FAKE_MIREL_LOG");
    unsetenv("FAKE_MIREL_A1");
    unsetenv("FAKE_MIREL_B");
  }
  test_support::ScopedMachine machine_;
  test_support::TempDir dir_;
  std::filesystem::path log_;
};

TEST_F(MirelBridgeTest, FirstAttemptFailsSecondSucceeds) {
  // The first a1 call, with flag 1 and the GUID in params, returns 2. InitMirel still reports
  // success because a second call with empty params and flag 0 succeeds, as the two finds below
  // check.
  setenv("FAKE_MIREL_A1", "fail-flag1", 1);
  EXPECT_TRUE(mirel_dulo::MirelDulo::InitMirel());
  std::string calls = ReadFile(log_);
  std::string guid = base::pral_guid::GetDeviceGuid();
  EXPECT_NE(calls.find("a1 key=" + mirel_dulo::MirelAppKey() + " zero=null e1= params={\"GUID\":\"" + guid +
                       "\"} e2= flag=1"),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("params= e2= flag=0"), std::string::npos) << calls;
  EXPECT_EQ(mirel_dulo::MirelDulo::GetMirelId(), "mirel-device-0123456789");
  EXPECT_EQ(mirel_dulo::MirelDulo::GetChannelMirelId(), "mirel-device-0123456789");
  EXPECT_EQ(mirel_dulo::MirelDulo::GetChannelGuid(), guid);
  EXPECT_FALSE(mirel_dulo::MirelDulo::isDulo());
}

TEST_F(MirelBridgeTest, FailingIdIsAskedAgainUntilItComes) {
  setenv("FAKE_MIREL_B", "fail", 1);
  // While b fails, the empty result is not cached, so each call asks the library again. The count
  // below is two failing calls plus one successful call, and the fourth call is served from the
  // cache.
  EXPECT_EQ(mirel_dulo::MirelDulo::GetMirelId(), "");
  EXPECT_EQ(mirel_dulo::MirelDulo::GetMirelId(), "");
  setenv("FAKE_MIREL_B", "ok", 1);
  EXPECT_EQ(mirel_dulo::MirelDulo::GetMirelId(), "mirel-device-0123456789");
  EXPECT_EQ(mirel_dulo::MirelDulo::GetMirelId(), "mirel-device-0123456789");
  std::string calls = ReadFile(log_);
  size_t b_calls = 0;
  for (size_t p = calls.find("b key="); p != std::string::npos; p = calls.find("b key=", p + 1)) ++b_calls;
  EXPECT_EQ(b_calls, 3u);  // once cached, the library is not asked again
}

TEST_F(MirelBridgeTest, InitFailingTwiceIsRetriedLater) {
  // "fail" ignores the flag, so both attempts fail and InitMirel reports false.
  setenv("FAKE_MIREL_A1", "fail", 1);
  EXPECT_FALSE(mirel_dulo::MirelDulo::InitMirel());
  EXPECT_EQ(mirel_dulo::MirelDulo::GetMirelId(), "");
  setenv("FAKE_MIREL_A1", "ok", 1);
  EXPECT_TRUE(mirel_dulo::MirelDulo::InitMirel());
  int32_t result = -1;
  std::wstring* none = nullptr;
  // After a successful init, Load with a null folder reports kMirelOk instead of failing.
  mirel_dulo::MirelDll::GetInstance().Load(none, &result);
  EXPECT_EQ(result, mirel_dulo::kMirelOk);  // already loaded
}

#else

// With no library beside the binary, ids are empty and init fails on every call. Init on an empty
// folder gives kMirelNotFound, Load without a folder gives kMirelNoFolder, and the channel GUID
// falls back to the device GUID.
TEST(MirelMissing, NoLibraryGivesEmptyIdAndTriesAgain) {
  test_support::ScopedMachine machine;
  EXPECT_EQ(mirel_dulo::MirelDulo::GetMirelId(), "");
  EXPECT_FALSE(mirel_dulo::MirelDulo::InitMirel());
  test_support::TempDir empty;
  std::wstring folder = std::filesystem::path(empty.path()).wstring();
  int32_t result = -1;
  EXPECT_EQ(mirel_dulo::MirelDll::GetInstance().Init({}, 0, &folder), mirel_dulo::kMirelNotFound);
  EXPECT_EQ(mirel_dulo::MirelDll::GetInstance().Load(nullptr, &result), nullptr);
  EXPECT_EQ(result, mirel_dulo::kMirelNoFolder);
  EXPECT_EQ(mirel_dulo::MirelDulo::GetChannelGuid(), base::pral_guid::GetDeviceGuid());
}

#endif

}  // namespace
