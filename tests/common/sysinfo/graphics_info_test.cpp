/*
 * Tests the graphics information code. It covers vendor classification from the OpenGL vendor and
 * renderer strings, the detector's load of cached values from the user and machine hives, the
 * one-shot OpenGL demo check that runs a helper program and stores its exit code, and power status
 * read from a fixture power_supply tree. GraphicsTest resets MultiInst and inits it with a product
 * name before each test and resets it after, so registry keys and component paths depend on that
 * name and nothing carries over between tests. The background check test holds the check with a
 * hook until the instance has been re-initialised.
 */
#include "src/common/sysinfo/graphics_info.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/machine/machine.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_util.h"
#include "tests/support/fake_host.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/scoped_override.h"
#include "tests/support/wait_for.h"

namespace fs = std::filesystem;

namespace {

class GraphicsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The reset comes before Init so that an earlier test's instance state cannot leak into this
    // one.
    MultiInst::GetInstance().ResetForTesting();
    MultiInst::GetInstance().Init(L"Playnook");
  }
  void TearDown() override { MultiInst::GetInstance().ResetForTesting(); }
  // The values are grouped under one subkey per executable name below the instance's GraphicInfo
  // key.
  std::wstring Key(const wchar_t* sub) { return MultiInst::GetInstance().GetEnvRegistryKey() + L"\\GraphicInfo\\" + sub; }
  test_support::ScopedMachine machine_;
};

TEST(ClassifyGpuVendor, Table) {
  // The vendor string is tried before the renderer, so the first row classifies by its vendor even
  // though its renderer names another vendor.
  struct Case { const char* vendor; const char* renderer; const char* want; } cases[] = {
      {"NVIDIA Corporation", "AMD Radeon", "NVIDIA"},
      {"ATI Technologies Inc.", "", "AMD"},
      {"", "SOMEDATIVE GPU", "AMD"},  // plain substring: "ATI" inside a longer word
      {"Advanced Micro Devices, Inc.", "AMD Radeon RX 7900", "AMD"},
      {"", "Radeon Pro", "AMD"},
      {"Intel", "Mesa Intel(R) UHD Graphics", "Intel"},
      {"Qualcomm", "Adreno", "Qualcomm"},
      {"", "microsoft basic render driver", "Microsoft"},
      {"", "", "UNKNOWN"},
      {"nvidia", "", "UNKNOWN"},  // case-sensitive
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyGpuVendor(c.vendor, c.renderer), c.want) << c.vendor << "|" << c.renderer;
}

// Values are read per value name, user hive first. The renderer comes from the user hive, while a
// user-hive major version of 0 falls through to the machine hive's 4. The minor version
// 0x100000006 keeps its low 32 bits, which give 6. The OpenGL strings come from one executable
// subkey; driver version, second renderer and card count come from the other.
TEST_F(GraphicsTest, CacheReadsUserHiveThenMachineHive) {
  using base::kHkeyCurrentUser;
  using base::kHkeyLocalMachine;
  base::RegWriteString(kHkeyLocalMachine, Key(L"Playnooker.exe"), L"OpenglVendor", L"NVIDIA Corporation");
  base::RegWriteString(kHkeyCurrentUser, Key(L"Playnooker.exe"), L"OpenglRenderer", L"GeForce RTX 4090/PCIe");
  base::RegWriteString(kHkeyLocalMachine, Key(L"Playnooker.exe"), L"OpenglRenderer", L"ignored");
  base::RegWriteString(kHkeyLocalMachine, Key(L"Playnooker.exe"), L"OpenglVersion", L"4.6.0 NVIDIA 550");
  base::RegWriteQword(kHkeyCurrentUser, Key(L"Playnooker.exe"), L"OpenglMajorVersion", 0);
  base::RegWriteQword(kHkeyLocalMachine, Key(L"Playnooker.exe"), L"OpenglMajorVersion", 4);
  base::RegWriteQword(kHkeyCurrentUser, Key(L"Playnooker.exe"), L"OpenglMinorVersion", 0x100000006ull);
  base::RegWriteString(kHkeyCurrentUser, Key(L"dxdiag.exe"), L"OpenglDriverVersion", L"31.0.15.5054");
  base::RegWriteString(kHkeyLocalMachine, Key(L"dxdiag.exe"), L"SecondGCRenderer", L"Intel UHD 770");
  auto d = GraphicInfoDetector::LoadForTesting();
  EXPECT_EQ(d.opengl_vendor, "NVIDIA Corporation");
  EXPECT_EQ(d.opengl_renderer, "GeForce RTX 4090/PCIe");
  EXPECT_EQ(d.opengl_version, "4.6.0 NVIDIA 550");
  EXPECT_EQ(d.opengl_major_version, 4);
  EXPECT_EQ(d.opengl_minor_version, 6);  // low 32 bits
  EXPECT_EQ(d.vendor_class, "NVIDIA");
  EXPECT_EQ(d.driver_version, "31.0.15.5054");
  EXPECT_EQ(d.second_renderer, "Intel UHD 770");
  EXPECT_EQ(d.card_count, 1);  // missing reads as 1
  // The detector is not ready until FetchOpenglInfo has run.
  EXPECT_FALSE(d.ready());
  d.WaitOpenglInfo();  // returns at once before any fetch
  d.FetchOpenglInfo();
  EXPECT_TRUE(d.ready());

  base::RegWriteQword(kHkeyLocalMachine, Key(L"dxdiag.exe"), L"GraphicCardCount", 2);
  // A new load sees the card count written after the first load.
  EXPECT_EQ(GraphicInfoDetector::LoadForTesting().card_count, 2);
}

TEST_F(GraphicsTest, EmptyCache) {
  // With no cached values, the strings stay empty and the major version stays 0, so the class is
  // "UNKNOWN". The card count still defaults to 1.
  auto d = GraphicInfoDetector::LoadForTesting();
  EXPECT_EQ(d.opengl_vendor, "");
  EXPECT_EQ(d.opengl_major_version, 0);
  EXPECT_EQ(d.vendor_class, "UNKNOWN");
  EXPECT_EQ(d.card_count, 1);
}

TEST_F(GraphicsTest, OpenglCheckRunsTheProgramAndKeepsItsExitCode) {
  MultiInst& mi = MultiInst::GetInstance();
  const std::wstring env_key = mi.GetEnvRegistryKey();
  // No program: nothing stored, nothing run.
  EXPECT_EQ(RunOpenglDemoCheck(), 0);
  // The default 77 comes back, which shows the missing program left no stored result.
  EXPECT_EQ(base::RegReadQword(base::kHkeyLocalMachine, env_key, L"OpenglDemoResult", 77), 77u);

  std::wstring folder = mi.GetComponentVersionPath(kComponentEmulator, true);
  ASSERT_FALSE(folder.empty());
  fs::path native = platform::machine::ToNativePath(folder);
  fs::create_directories(native);
  // The peer program is copied under the name the check looks for. It exits with the number in the
  // exit_code file beside it, here 3, and that number is both returned and stored.
  fs::copy_file(test_support::BinaryDir() / "../../peers/exit_code_peer/exit_code_peer", native / "opengl_checker.exe");
  std::ofstream(native / "exit_code") << 3;
  EXPECT_EQ(RunOpenglDemoCheck(), 3);
  EXPECT_EQ(base::RegReadQword(base::kHkeyLocalMachine, env_key, L"OpenglDemoResult", 77), 3u);
  EXPECT_EQ(GetOpenglDemoResult(), 3);

  // A passed check is never repeated.
  base::RegWriteQword(base::kHkeyLocalMachine, env_key, L"OpenglDemoResult", 0);
  // A stored 0 makes the check return 0 without running the program: the exit code 9 is never
  // seen, and the stored 0 stays.
  std::ofstream(native / "exit_code") << 9;
  EXPECT_EQ(RunOpenglDemoCheck(), 0);
  EXPECT_EQ(base::RegReadQword(base::kHkeyLocalMachine, env_key, L"OpenglDemoResult", 77), 0u);
}

// The check started in the background looks where the product was when it was started: the
// product's set-up may change before it runs (the end of a test resets it).
TEST_F(GraphicsTest, BackgroundCheckLooksWhereTheProductWasWhenStarted) {
  MultiInst& mi = MultiInst::GetInstance();
  const std::wstring env_key = mi.GetEnvRegistryKey();
  const fs::path native = platform::machine::ToNativePath(mi.GetComponentVersionPath(kComponentEmulator, true));
  fs::create_directories(native);
  fs::copy_file(test_support::BinaryDir() / "../../peers/exit_code_peer/exit_code_peer", native / "opengl_checker.exe");
  std::ofstream(native / "exit_code") << 3;

  // The hook lambda holds only the shared future, while the shared_ptr keeps the promise alive
  // until set_value. The hook blocks the background check for up to 30 seconds, so it cannot read
  // the instance state before the re-init below.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  test_support::ScopedOverride<std::function<void()>> hold(SetOpenglCheckHookForTesting,
                                                          [released] { released.wait_for(std::chrono::seconds(30)); });
  ResetOpenglDemoCheckForTesting();
  // While the hook holds the check, the result reads as not checked.
  EXPECT_EQ(GetOpenglDemoResult(), kOpenglNotChecked);
  // Re-initialising with another name changes the env key that a check started now would use.
  mi.ResetForTesting();
  mi.Init(L"Other");
  EXPECT_NE(mi.GetEnvRegistryKey(), env_key);
  release->set_value();
  // The result lands under the old key after release, which shows the key and folder were taken
  // when the check started.
  EXPECT_TRUE(test_support::WaitFor(
      [&] { return base::RegReadQword(base::kHkeyLocalMachine, env_key, L"OpenglDemoResult", 77) == 3u; },
      std::chrono::seconds(30)));
  // Reset again so that no check result carries into later tests.
  ResetOpenglDemoCheckForTesting();
}

TEST(PowerStatus, FixtureTable) {
  struct Supply { std::string name; std::vector<std::pair<std::string, std::string>> values; };
  struct Case {
    const char* name;
    std::vector<Supply> supplies;
    bool on_ac;
    double level;
    double remaining;
    int32_t ac_line;
    bool has_battery;
  } cases[] = {
      {"desktop without supplies", {}, true, 1.0, 0, 255, false},
      {"mains only", {{"AC", {{"type", "Mains"}, {"online", "1"}}}}, true, 1.0, 0, 1, false},
      {"full battery on AC",
       {{"AC", {{"type", "Mains"}, {"online", "1"}}},
        {"BAT0", {{"type", "Battery"}, {"capacity", "100"}, {"status", "Full"}}}},
       true, 1.0, 0, 1, true},
      {"charging with unknown full time",
       {{"AC", {{"type", "Mains"}, {"online", "1"}}},
        {"BAT0", {{"type", "Battery"}, {"capacity", "50"}, {"status", "Charging"}}}},
       true, 0.5, -1, 1, true},
      {"on battery",
       {{"AC", {{"type", "Mains"}, {"online", "0"}}},
        {"BAT0",
         {{"type", "Battery"}, {"capacity", "40"}, {"status", "Discharging"}, {"energy_now", "20000000"},
          {"energy_full", "50000000"}, {"power_now", "10000000"}}}},
       false, 0.4, 7200, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir root;
    fs::create_directories(root.path() / "sys/class/power_supply");
    for (const auto& s : c.supplies) {
      fs::path dir = root.path() / "sys/class/power_supply" / s.name;
      fs::create_directories(dir);
      // Each value file ends in a newline, as sysfs files do.
      for (const auto& [k, v] : s.values) std::ofstream(dir / k) << v << "\n";
    }
    base::PowerStatus st;
    {
      // The fake host is confined to the one call, so the checks read only the filled struct.
      test_support::ScopedFakeHost host(root.path());
      base::GetPowerStatus(&st);
    }
    EXPECT_EQ(st.on_ac, c.on_ac);
    EXPECT_DOUBLE_EQ(st.battery_level, c.level);
    EXPECT_DOUBLE_EQ(st.remaining_seconds, c.remaining);
    EXPECT_EQ(st.ac_line_status, c.ac_line);
    EXPECT_EQ(st.has_battery, c.has_battery);
  }
}

// Here there is no power_supply folder at all, unlike the empty folder in the table. on_ac and
// battery_level are set to the fallback, while ac_line_status keeps the 7 placed in it beforehand.
TEST(PowerStatus, NoPowerClassGivesTheFallback) {
  test_support::TempDir root;
  base::PowerStatus st;
  st.on_ac = false;
  st.battery_level = 0.2;
  st.ac_line_status = 7;
  {
    test_support::ScopedFakeHost host(root.path());
    base::GetPowerStatus(&st);
  }
  EXPECT_TRUE(st.on_ac);
  EXPECT_DOUBLE_EQ(st.battery_level, 1.0);
  EXPECT_EQ(st.ac_line_status, 7);  // left as it was
}

}  // namespace
