/*
 * Checks how the client environment record is put together: a static part built once per process
 * from injectable sources and the process system info, plus registry values read again on every
 * call. It also covers the app-store auto-start switch and its one-time marker, the uninstall
 * entry writer and the self file version. Each test runs on a scoped fake machine. The fixture
 * gives the instance manager a fixed executable path before Init, so settings keys and install
 * paths resolve the same way in every test. TearDown clears each process-wide override: the
 * sources, the cached environment, the registry write hook, the instance manager and the registry.
 */
#include "src/common/base/client_environment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/fileinfo/creation_time.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_util.h"
#include "src/common/base/setting_switch.h"
#include "src/common/base/system_info.h"
#include "tests/support/run_program.h"
#include "tests/support/scoped_machine.h"

namespace fs = std::filesystem;
namespace reg = platform::registry;

namespace {

// Product key used under both the local-machine and the current-user roots; the PlaynookEmulator
// and Mark subkeys hang off it.
constexpr wchar_t kKey[] = L"SOFTWARE\\Morvane\\Playnook";

class ClientEnvironmentTest : public ::testing::Test {
 protected:
  // The reset with a path must come before Init, so Init works from the fixed executable path and
  // not from the test binary's own location.
  void SetUp() override {
    MultiInst::GetInstance().ResetForTesting(L"C:\\x\\Playnook.exe");
    MultiInst::GetInstance().Init(L"Playnook");
  }
  void TearDown() override {
    // Dropping the cached static part matters: without the reset, the next test would get the
    // values built from this test's sources.
    SetClientEnvironmentSources({});
    ResetClientEnvironmentForTesting();
    reg::SetWriteFaultHookForTesting(nullptr);
    MultiInst::GetInstance().ResetForTesting();
    reg::ResetForTesting();
  }
  test_support::ScopedMachine machine_;
};

// The static part is built once per process, from the installed sources.
TEST_F(ClientEnvironmentTest, StaticPartIsBuiltOnceFromTheSources) {
  // Counts calls to the disk source. The 20 ms sleep keeps the first build running while the other
  // threads arrive, so an unguarded build would show a count above one.
  std::atomic<int> builds{0};
  ClientEnvironmentSources sources;
  sources.largest_drive_free_bytes = [&] {
    ++builds;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::uint64_t{123456789};
  };
  sources.graphics = [](std::string* vendor, std::string* renderer) {
    *vendor = "NVIDIA";
    *renderer = "GeForce";
  };
  sources.channel_guid = [] { return std::string("0123456789abcdef0123456789abcdef"); };
  sources.channel_mirel_id = [] { return std::string("mirel-1"); };
  SetClientEnvironmentSources(sources);

  std::vector<std::thread> threads;
  std::vector<ClientEnvironment> results(8);
  // Eight threads ask at the same moment; each one writes only its own slot of results, so the
  // vector needs no lock.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { results[i] = GetClientEnvironment(); });
  for (auto& t : threads) t.join();
  // One build serves all eight concurrent callers.
  EXPECT_EQ(builds.load(), 1);
  // The fields not drawn from the sources must match the process system info; both architecture
  // fields take architecture_machine.
  const base::SystemInfo& info = base::GetProcessSystemInfo();
  for (const ClientEnvironment& env : results) {
    EXPECT_EQ(env.max_disk_size, 123456789u);
    EXPECT_EQ(env.graphics_vendor, "NVIDIA");
    EXPECT_EQ(env.graphics_model, "GeForce");
    EXPECT_EQ(env.guid, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(env.mirel, "mirel-1");
    EXPECT_EQ(env.cpu_core_number, info.logical_processor_count);
    EXPECT_EQ(env.physical_memory, info.physical_memory_gb);
    EXPECT_EQ(env.architecture, info.architecture_machine);
    EXPECT_EQ(env.architecture_machine, info.architecture_machine);
    EXPECT_EQ(env.cpu_vendor, info.cpu_vendor_name);
    EXPECT_EQ(env.cpu_model, info.cpu_brand);
    EXPECT_EQ(env.system_version, info.os_version);
  }
  // Installing new sources after the build changes mirel at once, but the disk size still comes
  // from the cached static part, so the build count stays at one.
  sources.channel_mirel_id = [] { return std::string("mirel-2"); };  // read on every call
  SetClientEnvironmentSources(sources);
  EXPECT_EQ(GetClientEnvironment().mirel, "mirel-2");
  EXPECT_EQ(GetClientEnvironment().max_disk_size, 123456789u);
  EXPECT_EQ(builds.load(), 1);
}

TEST_F(ClientEnvironmentTest, FreshMachineDefaults) {
  // Other tests run store processes at the same time: the process list is this machine's here.
  ClientEnvironmentSources sources;
  sources.store_running = [] { return false; };
  SetClientEnvironmentSources(sources);
  // With an empty registry, both switches read as 1.
  EXPECT_EQ(GetAppStoreAutoStartSwitch(), 1);
  EXPECT_EQ(GetPreDownloadSwitch(), 1);
  ClientEnvironment env = GetClientEnvironment();
  // These are the fallbacks when no registry value, install folder or login exists.
  EXPECT_EQ(env.client_type, -1);
  EXPECT_EQ(env.oem_type, 0);
  EXPECT_EQ(env.is_auto_pre_download, 1);
  EXPECT_EQ(env.is_open_market, 0);
  EXPECT_EQ(env.wendle_version, "1.0.0.0");
  EXPECT_EQ(env.cobblet_version, "1.0.0.0");
  EXPECT_EQ(env.image_version, "1.0.0.0");
  EXPECT_EQ(env.main_version, "1.0.0.0");
  EXPECT_EQ(env.media_channel, "2000");
  EXPECT_EQ(env.kivo_install_time, 0u);  // no install folder
  EXPECT_EQ(env.kivo_open_time, 0u);
  EXPECT_EQ(env.login_openid, "");
  EXPECT_EQ(env.login_type, "");
  // Hyper-V support is reported as 1 here, while the two state fields mirror the base helpers on
  // this machine.
  EXPECT_EQ(env.is_support_hyperv, 1);
  EXPECT_EQ(env.hyperv_state, base::GetHyperVState());
  EXPECT_EQ(env.vt_state, base::IsVtEnabled());
  // Whatever the machine's locale, the region holds no lowercase ASCII letter.
  for (char c : env.region) EXPECT_FALSE(c >= 'a' && c <= 'z') << env.region;
}

TEST_F(ClientEnvironmentTest, ValuesAreReadOnEveryCall) {
  // An all-ones 64-bit ChannelId comes back as "4294967295", which is 2^32 - 1, so only the low 32
  // bits reach media_channel.
  ASSERT_TRUE(base::RegWriteQword(base::kHkeyLocalMachine, kKey, L"ChannelId", static_cast<std::uint64_t>(-1)));
  ASSERT_TRUE(base::RegWriteQword(base::kHkeyCurrentUser, kKey, L"ClientType", 3));
  ASSERT_TRUE(base::RegWriteString(base::kHkeyLocalMachine, kKey, L"Version", L"5.2.0.1"));
  // The wendle version comes from its own local-machine key, and the cobblet version from a
  // current-user subkey of kKey.
  ASSERT_TRUE(base::RegWriteString(base::kHkeyLocalMachine, L"SOFTWARE\\PlaynookBox", L"Version", L"2.1"));
  ASSERT_TRUE(base::RegWriteString(base::kHkeyCurrentUser, std::wstring(kKey) + L"\\PlaynookEmulator", L"Version",
                                   L"9.9"));
  ASSERT_TRUE(base::RegWriteQword(base::kHkeyCurrentUser, std::wstring(kKey) + L"\\PlaynookEmulator",
                                  L"AppStoreLaunchTime", 1700000000));
  // 0x100000002 has a low 32-bit word of 2, which is what is_auto_pre_download must report.
  ASSERT_TRUE(base::RegWriteQword(base::kHkeyCurrentUser, MultiInst::GetInstance().GetSettingsRegistryKey(),
                                  L"PreDownloadSwitch", 0x100000002ull));
  // No cache reset is needed between the writes and this call, because these fields are read from
  // the registry each time.
  ClientEnvironment env = GetClientEnvironment();
  EXPECT_EQ(env.media_channel, "4294967295");
  EXPECT_EQ(env.client_type, 3);
  EXPECT_EQ(env.main_version, "5.2.0.1");
  EXPECT_EQ(env.wendle_version, "2.1");
  EXPECT_EQ(env.cobblet_version, "9.9");
  EXPECT_EQ(env.kivo_open_time, 1700000000u);
  EXPECT_EQ(env.is_auto_pre_download, 2);  // low 32 bits
}

TEST_F(ClientEnvironmentTest, InstallTimeIsTheUtcCreationTimeWhateverTheTimeZone) {
  // TZ is saved so it can be restored. Berlin has a non-zero offset, so any local-time conversion
  // would move the result by at least an hour.
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // The install folder comes into being here, so its creation time must fall between before and
  // after.
  const std::wstring install = MultiInst::GetInstance().GetInstallPath(true);
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  auto birth = platform::fileinfo::FileCreationTime(platform::machine::ToNativePath(install));
  const std::uint64_t value = GetInstallFolderCreationTime();
  // TZ is restored before any skip or assertion, so a failure cannot leak the time zone into later
  // tests.
  if (old_tz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  if (!birth) GTEST_SKIP() << "this file system keeps no creation time";
  EXPECT_EQ(value, static_cast<std::uint64_t>(*birth));
  // One second of slack on each side allows for rounding of the clock readings.
  EXPECT_GE(static_cast<std::int64_t>(value), before - 1);
  EXPECT_LE(static_cast<std::int64_t>(value), after + 1);
}

TEST_F(ClientEnvironmentTest, AppStoreAutoStartSwitchAndItsMarker) {
  const std::wstring settings = MultiInst::GetInstance().GetSettingsRegistryKey();
  const std::wstring mark_key = std::wstring(kKey) + L"\\Mark";
  int mark_writes = 0;
  // Counts writes of the marker value and lets every write succeed, so no write is blocked.
  reg::SetWriteFaultHookForTesting([&](reg::WriteOp op, reg::Root, std::wstring_view, std::wstring_view value) {
    if (op == reg::WriteOp::kSetValue && value == L"bugfix.switch.autostart.mark") ++mark_writes;
    return reg::Status::kSuccess;
  });
  // A request for 2 is stored as 0. The read default of 9 tells a stored 0 apart from a missing
  // value.
  SetAppStoreAutoStartSwitch(2);
  EXPECT_EQ(base::RegReadQword(base::kHkeyLocalMachine, settings, L"AppStoreAutoStartSwitch", 9), 0u);
  EXPECT_EQ(GetAppStoreAutoStartSwitch(), 0);
  SetAppStoreAutoStartSwitch(1);
  EXPECT_EQ(GetAppStoreAutoStartSwitch(), 1);
  SetAppStoreAutoStartSwitch(0);
  EXPECT_EQ(GetAppStoreAutoStartSwitch(), 0);
  // Three changes of the switch produce only one marker write, and the marker is kept under the
  // current-user Mark key.
  EXPECT_EQ(mark_writes, 1);
  EXPECT_NE(base::RegReadQword(base::kHkeyCurrentUser, mark_key, L"bugfix.switch.autostart.mark", 0), 0u);

  // The defaults table has 15 entries.
  EXPECT_EQ(SettingSwitchDefaults().size(), 15u);
  EXPECT_EQ(SettingSwitchDefaults().at("PreDownloadSwitch"), 1);
  EXPECT_EQ(SettingSwitchDefaults().at("BossKey"), 0);
  EXPECT_EQ(AutoStartSwitchDefaults().at("CobbletAutoStartSwitch"), 1);
}

TEST_F(ClientEnvironmentTest, UninstallEntry) {
  const std::wstring key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Playnook";
  // The icon argument is 23 characters long: the 18-character path, an embedded NUL, then "junk".
  // The stored DisplayIcon stops at the NUL.
  EXPECT_TRUE(WriteUninstallEntry(L"Playnook", L"\"C:\\P\\Uninstall.exe\" --oem-uninstall=0",
                                  std::wstring(L"C:\\P\\Uninstall.exe\0junk", 23), L"Playnook", L"5.2", L"Morvane"));
  EXPECT_EQ(base::RegReadString(base::kHkeyLocalMachine, key, L"DisplayIcon", L""), L"C:\\P\\Uninstall.exe");
  EXPECT_EQ(base::RegReadString(base::kHkeyLocalMachine, key, L"UninstallString", L""),
            L"\"C:\\P\\Uninstall.exe\" --oem-uninstall=0");
  EXPECT_EQ(base::RegReadString(base::kHkeyLocalMachine, key, L"Publisher", L""), L"Morvane");

  // The hook denies only the write of the DisplayName value.
  reg::SetWriteFaultHookForTesting([](reg::WriteOp op, reg::Root, std::wstring_view, std::wstring_view value) {
    return op == reg::WriteOp::kSetValue && value == L"DisplayName" ? reg::Status::kAccessDenied
                                                                    : reg::Status::kSuccess;
  });
  // The writer reports failure but goes on with the other values: UninstallString is present,
  // while DisplayName reads back as the "-" default.
  EXPECT_FALSE(WriteUninstallEntry(L"Other", L"u", L"i", L"n", L"v", L"p"));
  const std::wstring other = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Other";
  EXPECT_EQ(base::RegReadString(base::kHkeyLocalMachine, other, L"UninstallString", L"-"), L"u");  // still written
  EXPECT_EQ(base::RegReadString(base::kHkeyLocalMachine, other, L"DisplayName", L"-"), L"-");
}

TEST(SelfFileVersionTest, IsTheVersionRecordOfTheProgramThatHoldsTheCode) {
  // A program with a record: its fixed version, whatever its text says.
  std::string out;
  // The peer prints the version found in its own record, with a trailing newline.
  ASSERT_EQ(test_support::RunProgram({PN_VERSIONED_PEER, "--self-version"}, &out), 0) << out;
  EXPECT_EQ(out, "5.6.7.65535\n");
  // This test program has none.
  EXPECT_EQ(GetSelfFileVersion(), "1.0.0.0");
}

}  // namespace
