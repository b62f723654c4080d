/*
 * Drives GetWifiSsidText through a FakeClient installed with SetWlanOpenerForTesting. The cases
 * cover which interface's SSID wins, the 32-byte cut, invalid UTF-8, and failures of enumeration
 * or query. TearDown removes the opener after each fixture test, so later tests use the default
 * opener. Another test makes the opener fail and checks that the failure is logged once, although
 * the opener runs on each call.
 */
#include "src/common/wifi_helper.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/machine/machine.h"
#include "src/common/base/app_logger.h"
#include "tests/support/files.h"
#include "tests/support/scoped_machine.h"

namespace {

struct FakeIface {
  bool connected;
  std::string ssid;
  uint32_t query_error = 0;
};

class FakeClient : public platform::wlan::Client {
 public:
  FakeClient(std::vector<FakeIface> ifaces, uint32_t enum_error) : ifaces_(std::move(ifaces)), enum_error_(enum_error) {}
  uint32_t EnumInterfaces(std::vector<platform::wlan::Interface>* out) override {
    if (enum_error_) return enum_error_;
    // Interface i gets index i, which QueryCurrentSsid uses to find its fake; a nonzero enum_error
    // ends the call before any interface is listed.
    for (uint32_t i = 0; i < ifaces_.size(); ++i) out->push_back({i, "wlan" + std::to_string(i), ifaces_[i].connected});
    return 0;
  }
  uint32_t QueryCurrentSsid(const platform::wlan::Interface& iface, std::string* ssid) override {
    const auto& f = ifaces_.at(iface.index);
    // A query error returns before ssid is written, so the caller's earlier value stays.
    if (f.query_error) return f.query_error;
    *ssid = f.ssid;
    return 0;
  }

 private:
  std::vector<FakeIface> ifaces_;
  uint32_t enum_error_;
};

class WifiTest : public testing::Test {
 protected:
  void TearDown() override { SetWlanOpenerForTesting(nullptr); }
  void Use(std::vector<FakeIface> ifaces, uint32_t enum_error = 0) {
    // The opener copies ifaces, so each call builds a fresh client and reports success.
    SetWlanOpenerForTesting([=](uint32_t* error) {
      *error = 0;
      return std::make_unique<FakeClient>(ifaces, enum_error);
    });
  }
};

// The SSID of the last connected interface whose query succeeds is taken, cut to 32 bytes, and a
// failed enumeration gives empty text. Example: first, x (disconnected), second gives second;
// first followed by a failing query gives first.
TEST_F(WifiTest, SsidCases) {
  struct Case {
    const char* name;
    std::vector<FakeIface> ifaces;
    uint32_t enum_error;
    std::string want;
  } cases[] = {
      {"no interface", {}, 0, ""},
      {"disconnected", {{false, "home"}}, 0, ""},
      {"connected", {{true, "home"}}, 0, "home"},
      {"32 bytes whole", {{true, std::string(32, 'x')}}, 0, std::string(32, 'x')},
      {"longer is cut to 32", {{true, std::string(40, 'y')}}, 0, std::string(32, 'y')},
      // An empty name is a name: it replaces an earlier one, where a failed query would not.
      {"empty ssid of a later interface", {{true, "first"}, {true, ""}}, 0, ""},
      {"chinese", {{true, "咖啡店"}}, 0, "咖啡店"},
      {"invalid utf8 replaced", {{true, "a\xFF" "b"}}, 0, "a\xEF\xBF\xBD" "b"},
      {"later connected wins", {{true, "first"}, {false, "x"}, {true, "second"}}, 0, "second"},
      {"failed query skipped", {{true, "first"}, {true, "bad", 5023}}, 0, "first"},
      {"enumeration fails", {{true, "home"}}, 1062, ""},
  };
  for (const auto& c : cases) {
    Use(c.ifaces, c.enum_error);
    EXPECT_EQ(GetWifiSsidText(), c.want) << c.name;
  }
}

TEST_F(WifiTest, NoWlanServiceGivesEmptyTextAndLogsOnce) {
  test_support::ScopedMachine machine;
  // Clears the once-only log state so that an earlier test cannot have used it up.
  ResetWifiLogForTesting();
  AppLogger& log = AppLogger::GetInstance();
  log.SetFolder(L"C:\\wifi-log");
  log.Start("wifi_test");
  int opens = 0;
  SetWlanOpenerForTesting([&](uint32_t* error) -> std::unique_ptr<platform::wlan::Client> {
    ++opens;
    *error = 1062;
    return nullptr;
  });
  EXPECT_EQ(GetWifiSsidText(), "");
  EXPECT_EQ(GetWifiSsidText(), "");
  // Both calls tried to open again; only the logging happens once.
  EXPECT_EQ(opens, 2);
  std::wstring path = log.LogFilePath();
  log.Stop();
  const std::string text = test_support::ReadFile(platform::machine::ToNativePath(path));
  size_t first = text.find("WlanOpenHandle failed with error: 1062");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("WlanOpenHandle failed", first + 1), std::string::npos);
}

TEST(WifiReal, MachineWithoutWirelessInterfaceGivesEmptyText) {
  // An interface with a wireless folder under /sys/class/net means real Wi-Fi, whose SSID the test
  // cannot predict.
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
    if (std::filesystem::exists(entry.path() / "wireless")) GTEST_SKIP() << "this machine has Wi-Fi";
  }
  // With no wireless interface, the default opener gives empty text.
  EXPECT_EQ(GetWifiSsidText(), "");
}

}  // namespace
