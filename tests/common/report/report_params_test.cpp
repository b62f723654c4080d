/*
 * Checks the report parameters of the param module and the cobblet_report environment probe. It
 * covers the SDK configuration and the common parameters read from the registry, the OAID that is
 * decrypted with the device GUID, and the formatting helpers. It also covers the getters, which
 * read their sources again on every call, some through a fake host that supplies files or
 * processor answers. The processor code is asked once per process and has to be re-armed between
 * cases. The last tests run the reporter with a RecordingSdk and check that the probe writes under
 * the product key it started for and that a hanging probe holds shutdown only for the given wait.
 */
#include "src/common/report/report_params.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <fstream>

#include <gtest/gtest.h>

#include "libs/xxtea/xxtea.h"
#include "src/common/base/device_id.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_util.h"
#include "src/common/base/system_info.h"
#include "tests/common/report/recording_sdk.h"
#include "tests/support/fake_host.h"
#include "tests/support/files.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/wait_for.h"

namespace {

// Each test starts with the product set up as "Playnook" and leaves it reset. machine_ is built
// before SetUp and destroyed after TearDown.
class ParamsTest : public testing::Test {
 protected:
  void SetUp() override {
    MultiInst::GetInstance().ResetForTesting();
    MultiInst::GetInstance().Init(L"Playnook");
  }
  void TearDown() override { MultiInst::GetInstance().ResetForTesting(); }
  std::wstring ProductKey() { return MultiInst::GetInstance().GetRegistryKey(kComponentMain); }
  test_support::ScopedMachine machine_;
};

TEST_F(ParamsTest, VintorConfigDebugFlag) {
  // Only the value 1 turns debug on. The first case writes nothing, so it sees no value, and each
  // later case overwrites the one before.
  struct Case { std::optional<uint64_t> value; bool debug; } cases[] = {{std::nullopt, false}, {1, true}, {2, false}};
  for (const auto& c : cases) {
    if (c.value) base::RegWriteQword(base::kHkeyLocalMachine, ProductKey(), L"DEV_enable_vintor_debug", *c.value);
    VintorConfig config;
    param::InitVintorConfig(config);
    EXPECT_EQ(config.debug, c.debug);
    EXPECT_EQ(config.app_key.size(), 16u);
    EXPECT_FALSE(config.data_dir.empty());
  }
}

TEST_F(ParamsTest, CommonParametersAreComplete) {
  base::RegWriteString(base::kHkeyLocalMachine, ProductKey(), L"InstallSource", L"netbar");
  EventParams p;
  param::InitCommonParams(p);
  const char* keys[] = {"architecture", "architecture_machine", "biz_id", "cpu_core_number", "logic_cpu_core_number",
                        "windows_manufacturer", "pral_guid", "locale", "system_type", "system_version",
                        "physical_memory", "session_id", "install_source", "cpu_vendor", "cpu_model", "laptop",
                        "ac_status", "opengl_demo_enable", "image_type", "win_oaid", "mobile_oaid", "pc_oaid",
                        "pc_old_oaid"};
  // Comparing the count as well catches any key that is not in the list.
  EXPECT_EQ(p.size(), std::size(keys));
  for (const char* k : keys) EXPECT_EQ(p.count(k), 1u) << k;
  EXPECT_EQ(p["biz_id"], "Playnook");
  EXPECT_EQ(p["system_type"], "windows");
  EXPECT_EQ(p["install_source"], "netbar");
  EXPECT_EQ(p["pral_guid"].size(), 32u);
  EXPECT_EQ(p["session_id"].size(), 36u);
  EXPECT_EQ(p["image_type"], "-1");
  EXPECT_EQ(p["opengl_demo_enable"], "-10240");
  EXPECT_EQ(p["win_oaid"], "");
  EventParams again;
  param::InitCommonParams(again);
  // The session id is made anew on every call, so two calls in one process differ too.
  EXPECT_NE(again["session_id"], p["session_id"]);  // new for every call (every process)
}

TEST_F(ParamsTest, OaidIsDecryptedWithTheDeviceId) {
  std::string guid = base::pral_guid::GetDeviceGuid();
  // The OAID is stored sealed: XXTEA with the device GUID as key, then Base64.
  std::string sealed = base::XxteaEncryptToBase64("oaid-123", guid);
  base::RegWriteString(base::kHkeyLocalMachine, MultiInst::GetInstance().GetEnvRegistryKey(), L"VPoDioa",
                       std::wstring(sealed.begin(), sealed.end()));
  EXPECT_EQ(param::ReadOaid(2), "oaid-123");
  // Text that does not decode gives an empty OAID rather than an error.
  base::RegWriteString(base::kHkeyLocalMachine, MultiInst::GetInstance().GetEnvRegistryKey(), L"VPoDioa", L"%%%");
  EXPECT_EQ(param::ReadOaid(2), "");
}

TEST(ParamFormats, DpiScreenAndInstructions) {
  EXPECT_EQ(param::FormatDpi(120 / 96.0f), "1.25");
  EXPECT_EQ(param::FormatDpi(0), "0.00");
  EXPECT_EQ(param::ComputeScreenInch(345, 194), "15.6");
  // AVX, AES and MOVBE without AVX2.
  EXPECT_EQ(param::CpuSpecialInstructionCode((1u << 28) | (1u << 25) | (1u << 22), 0), 1101);
  // AVX2 from the second argument adds the tens digit, which is the digit missing from 1101 above.
  EXPECT_EQ(param::CpuSpecialInstructionCode(0, 1u << 5), 10);
}

TEST_F(ParamsTest, GettersFollowTheRegistry) {
  ParamGetters g;
  param::InitVolatileParams(g);
  // The getters are built once, yet values saved afterwards show up, because each call reads its
  // source again.
  EXPECT_EQ(g.size(), 40u);
  EXPECT_EQ(g["hyperv_enable"](), "");
  EXPECT_EQ(g["vt_enable"](), "");
  param::SaveVtState(-1);
  EXPECT_EQ(g["vt_enable"](), "-1");
  param::SaveVtState(1);
  EXPECT_EQ(g["vt_enable"](), "1");
  EXPECT_EQ(g["region"](), "CN");
  EXPECT_EQ(g["imei"](), "");
  EXPECT_EQ(g["dulo40"](), "");
  EXPECT_EQ(g["client_type"](), "");
  EXPECT_EQ(g["main_version"](), "1.0.0.0");
  EXPECT_EQ(g["is_system_tray_mode"](), "-1");
  EXPECT_EQ(g["image_boot_count"](), "0");
  EXPECT_EQ(g["guid"](), base::pral_guid::GetDeviceGuid());
  EXPECT_EQ(g["q36"](), "");  // no device-id library next to the test
  base::RegWriteString(base::kHkeyCurrentUser, MultiInst::GetInstance().GetRegistryKey(kComponentEmulator),
                       L"CurrentDpi", L"1.5");
  // The DPI is read from the emulator component's key under the current user, not from the main
  // key.
  EXPECT_EQ(g["dpi"](), "1.5");
  std::string mem = g["memory_avail_phys"]();
  EXPECT_EQ(mem.substr(mem.size() - 2), "MB");
  EXPECT_EQ(g["graphics_card_count"](), "1");
}

// The fake host roots file reads at the temporary folder, so the getter reads the proc/meminfo
// written there.
TEST_F(ParamsTest, AvailableMemoryComesFromItsMeminfoLine) {
  ParamGetters g;
  param::InitVolatileParams(g);
  test_support::TempDir host;
  std::filesystem::create_directories(host.path() / "proc");
  test_support::ScopedFakeHost fake(host.path());
  struct Case {
    const char* meminfo;  // nullptr: no file
    const char* want;
  } cases[] = {
      {"MemTotal:       16000000 kB\nMemFree:  1 kB\nMemAvailable:    2097152 kB\nBuffers: 3 kB\n", "2048MB"},
      {"MemAvailable:\t1048575 kB", "1023MB"},
      {"XMemAvailable: 2097152 kB\nMemAvailable: 1048576 kB\n", "1024MB"},
      {"MemAvailable: none\nMemAvailable: 3145728 kB\n", "3072MB"},
      {"MemTotal: 1 kB\n", "DEFAULT_VALUE"},
      {"", "DEFAULT_VALUE"},
      {nullptr, "DEFAULT_VALUE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meminfo ? c.meminfo : "(no file)");
    // Removed before each case so the no-file case really has none.
    std::filesystem::remove(host.path() / "proc" / "meminfo");
    if (c.meminfo) std::ofstream(host.path() / "proc" / "meminfo") << c.meminfo;
    EXPECT_EQ(g["memory_avail_phys"](), c.want);
  }
}

// The processor's instructions and the firmware's maker come from the machine facts, so a
// described machine is the one reported.
TEST_F(ParamsTest, ProcessorAndMakerComeFromTheMachineFacts) {
  // Must run before any fake host is installed, or the cached summary would hold the fake's
  // answers.
  base::GetProcessSystemInfo();  // the process-wide summary stays the real machine's
  ParamGetters g;
  param::InitVolatileParams(g);
  using Regs = platform::facts::CpuidRegs;
  constexpr std::uint32_t kAvx = 1u << 28, kAes = 1u << 25, kMovbe = 1u << 22, kAvx2 = 1u << 5;
  struct Case {
    const char* what;
    std::uint32_t max_leaf;
    bool asked_again;  // the run-once re-armed first
    const char* want;
  } cases[] = {
      {"leaf 7 reported", 0xd, true, "1111"},
      // Above the highest leaf a processor answers with other data: no AVX2 from it.
      {"leaf 7 above the highest leaf", 0x6, true, "1101"},
      // Asked once per process: the first answer stays.
      {"asked once", 0xd, false, "1101"},
  };
  // Counts the leaf 1 queries, which show whether the code was asked again.
  int asked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.asked_again) param::ResetCpuSpecialInstructionForTesting();
    test_support::ScopedFakeHost cpu([&c, &asked](std::uint32_t leaf, std::uint32_t) {
      switch (leaf) {
        case 0: return Regs{c.max_leaf, 0x756e6547, 0x6c65746e, 0x49656e69};  // "GenuineIntel"
        case 1: ++asked; return Regs{0, 0, kAvx | kAes | kMovbe, 0};
        case 7: return Regs{0, kAvx2, 0, 0};
        default: return Regs{0, 0, 0, 0};
      }
    });
    asked = 0;
    // Three events ask for the code, but the processor is queried at most once.
    for (int event = 0; event < 3; ++event) EXPECT_EQ(g["cpu_special_instruction"](), c.want);
    EXPECT_EQ(asked, c.asked_again ? 1 : 0);
  }
  // Re-armed so that later tests do not inherit the fake processor's cached answer.
  param::ResetCpuSpecialInstructionForTesting();

  test_support::TempDir host;
  test_support::ScopedFakeHost fake(host.path());
  ASSERT_TRUE(test_support::WriteFile(host.path() / "sys/class/dmi/id/sys_vendor",
                                      "Micro-Star International Co., Ltd.\n"));
  EventParams p;
  param::InitCommonParams(p);
  // The maker comes from the fake sys_vendor file without its trailing newline.
  EXPECT_EQ(p["windows_manufacturer"], "Micro-Star International Co., Ltd.");  // no BIOS key in the registry
}

TEST_F(ParamsTest, EnvironmentStateThreadWritesTheStates) {
  param::DetectVirtualizationStates();
  const std::wstring key = ProductKey();
  EXPECT_TRUE(base::RegQwordValueExists(key, L"HyperVState"));
  // VtState is written only when VT support is known, that is when IsCpuVtSupported is not -1.
  if (base::IsCpuVtSupported() != -1) EXPECT_TRUE(base::RegQwordValueExists(key, L"VtState"));
  else EXPECT_FALSE(base::RegQwordValueExists(key, L"VtState"));
}

// The environment probe writes under the product key it was started for, whatever the
// product's set-up is by the time it runs (the end of a test resets it).
TEST_F(ParamsTest, EnvironmentProbeWritesUnderTheProductItStartedFor) {
  auto sdk = std::make_shared<RecordingSdk>();
  cobblet_report::Reporter::SetSdkForTesting(sdk);
  cobblet_report::Reporter::Instance().ResetForTesting();
  cobblet_report::ResetEnvironmentProbeForTesting();
  const std::wstring started_for = ProductKey();
  cobblet_report::InitReporter();
  // The probe looks half a second after its start; the set-up changes before that.
  MultiInst::GetInstance().ResetForTesting();
  MultiInst::GetInstance().Init(L"Other");
  const std::wstring other = ProductKey();
  ASSERT_NE(other, started_for);
  // The long wait lets the probe finish, so both keys can be checked afterwards.
  cobblet_report::ShutdownReporter(std::chrono::seconds(30));
  EXPECT_TRUE(base::RegQwordValueExists(started_for, L"HyperVState"));
  EXPECT_FALSE(base::RegQwordValueExists(other, L"HyperVState"));
  // Resetting the reporter and dropping the SDK keeps the next test from inheriting either.
  cobblet_report::Reporter::Instance().ResetForTesting();
  cobblet_report::Reporter::SetSdkForTesting(nullptr);
}

// A probe that hangs holds the shutdown only for the wait it is given.
TEST_F(ParamsTest, ShutdownWaitsForAHangingEnvironmentProbeOnlyUpToItsBound) {
  auto sdk = std::make_shared<RecordingSdk>();
  cobblet_report::Reporter::SetSdkForTesting(sdk);
  cobblet_report::Reporter::Instance().ResetForTesting();
  cobblet_report::ResetEnvironmentProbeForTesting();
  // Static, so the captureless lambda can reach them.
  static std::atomic<bool> release{false};
  static std::atomic<bool> probed{false};
  cobblet_report::SetEnvironmentProbeForTesting([] {
    probed = true;
    // The probe ends on its own after 8 s, so the thread finishes even if release is never set.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (!release && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  cobblet_report::InitReporter();
  // Waiting until the probe has started means the shutdown meets a probe that is still running.
  ASSERT_TRUE(test_support::WaitFor([] { return probed.load(); }, std::chrono::seconds(10)));
  const auto start = std::chrono::steady_clock::now();
  cobblet_report::ShutdownReporter(std::chrono::milliseconds(200));
  // The 3 s bound is well under the probe's 8 s, so only the 200 ms wait can explain a pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // Lets the hung probe end once the timing is checked, before the hook is cleared.
  release = true;
  cobblet_report::SetEnvironmentProbeForTesting(nullptr);
  cobblet_report::Reporter::Instance().ResetForTesting();
  cobblet_report::Reporter::SetSdkForTesting(nullptr);
}

}  // namespace
