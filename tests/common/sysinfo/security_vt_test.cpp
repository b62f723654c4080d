/*
 * Tests security software detection and the VT driver probe. SumSecurityCodes turns a list of
 * product names into one decimal code. DetectSecuritySoftware stores that code in the main
 * component's registry key, and GetSecuritySoftwareType caches the first value it finds there.
 * VtDriverProbe gets a host, an emulator folder and a save callback. It drives the host through
 * privilege, service, device and control calls, and returns 1, 0 or -1. FakeHost records each call
 * so the table can check the outcome, whether the result was saved, and the call sequence.
 */
#include <gtest/gtest.h>

#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_util.h"
#include "src/common/sysinfo/security_software.h"
#include "src/common/sysinfo/vt_probe.h"
#include "tests/support/scoped_machine.h"

namespace {

TEST(SecuritySoftware, SumTable) {
  // Each product family adds its own power of ten: two families give 10 + 10000 = 10010, and five
  // give 11111. Two names from one family still add its digit once, and a name that matches two
  // rows takes the earlier row.
  struct Case { std::vector<std::wstring> names; int32_t want; } cases[] = {
      {{}, 0},
      {{L"360安全卫士", L"火绒安全软件"}, 10010},
      {{L"360 Total Security", L"360杀毒"}, 10},  // counted once
      {{L"金山毒霸 360 edition"}, 100},           // first row in table order decides
      {{L"瑞星杀毒", L"金山", L"青梧安防", L"360", L"火绒"}, 11111},
      {{L"Windows Defender"}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(SumSecurityCodes(c.names), c.want);
}

class SecurityRegistryTest : public testing::Test {
 protected:
  void SetUp() override {
    MultiInst::GetInstance().ResetForTesting();
    MultiInst::GetInstance().Init(L"Playnook");
    ResetSecuritySoftwareForTesting();
  }
  void TearDown() override {
    SetAntiVirusProviderForTesting(nullptr);
    MultiInst::GetInstance().ResetForTesting();
  }
  test_support::ScopedMachine machine_;
};

TEST_F(SecurityRegistryTest, DetectionWritesTheSumAndTheReaderCachesTheFirstValue) {
  // An absent value reads as 0 and is not cached, so the value written by detection is still seen
  // below.
  EXPECT_EQ(GetSecuritySoftwareType(), 0);  // absent: 0, not cached
  SetAntiVirusProviderForTesting([] { return std::vector<std::wstring>{L"火绒", L"360"}; });
  DetectSecuritySoftware();
  const std::wstring key = MultiInst::GetInstance().GetRegistryKey(kComponentMain);
  EXPECT_EQ(base::RegReadQword(base::kHkeyLocalMachine, key, L"SecuritySoftwareType", 99), 10010u);
  EXPECT_EQ(GetSecuritySoftwareType(), 10010);
  base::RegWriteQword(base::kHkeyLocalMachine, key, L"SecuritySoftwareType", 1);
  EXPECT_EQ(GetSecuritySoftwareType(), 10010);  // the first value read is kept
}

TEST_F(SecurityRegistryTest, NoProductsStoreZero) {
  DetectSecuritySoftware();  // the built-in provider finds nothing on this platform
  const std::wstring key = MultiInst::GetInstance().GetRegistryKey(kComponentMain);
  // Finding no products still writes 0, so the value exists rather than being absent.
  EXPECT_TRUE(base::RegQwordValueExists(key, L"SecuritySoftwareType"));
  EXPECT_EQ(base::RegReadQword(base::kHkeyLocalMachine, key, L"SecuritySoftwareType", 99), 0u);
}

// Each override records a short tag in call order, and the fields choose each step's result.
// CreateService also checks that the driver path is the folder plus "\cpuinfo_signed.sys".
struct FakeHost : VtDriverHost {
  std::vector<std::string> calls;
  bool manager = true;
  uint32_t create_error = 0;
  bool open_service = true;
  uint32_t start_error = 0;
  bool device = true;
  uint32_t answer = VtDriverProbe::kAnswerEnabled;
  void SetDebugPrivilege(bool e) override { calls.push_back(e ? "priv+" : "priv-"); }
  void StopAndDeleteService(const std::wstring&) override { calls.push_back("delete"); }
  bool OpenManager() override { calls.push_back("manager"); return manager; }
  uint32_t CreateService(const std::wstring& name, const std::wstring& path) override {
    EXPECT_EQ(name, L"GET_VT");
    EXPECT_EQ(path, L"C:\\emu\\9.0\\cpuinfo_signed.sys");
    calls.push_back("create");
    return create_error;
  }
  bool OpenService(const std::wstring&) override { calls.push_back("open"); return open_service; }
  uint32_t StartService() override { calls.push_back("start"); return start_error; }
  void CloseHandles() override { calls.push_back("close"); }
  bool OpenDevice(const std::wstring& p) override {
    EXPECT_EQ(p, L"\\\\.\\InfoDriver");
    calls.push_back("device");
    return device;
  }
  uint32_t DeviceControl(uint32_t code, uint32_t) override {
    EXPECT_EQ(code, 0x222000u);
    calls.push_back("ioctl");
    return answer;
  }
  void CloseDevice() override { calls.push_back("close-device"); }
};

// g_saved is reset to 100 before each case, so a 100 after the probe means Save was never called.
int32_t g_saved = 100;
void Save(int32_t v) { g_saved = v; }

// Failures of the manager, service, start or device steps return -1 without saving. A -1 is saved
// only when the device answers with a value that is neither the enabled nor the disabled answer.
// The "service exists", "error 997" and "already running" errors count as success.
TEST(VtDriverProbe, Outcomes) {
  struct Case {
    const char* name;
    void (*setup)(FakeHost&);
    int32_t want;
    int32_t saved;
  } cases[] = {
      {"enabled", [](FakeHost&) {}, 1, 1},
      {"disabled", [](FakeHost& h) { h.answer = VtDriverProbe::kAnswerDisabled; }, 0, 0},
      {"other answer", [](FakeHost& h) { h.answer = 0; }, -1, -1},
      {"service exists", [](FakeHost& h) { h.create_error = 1073; }, 1, 1},
      {"error 997", [](FakeHost& h) { h.create_error = 997; }, 1, 1},
      {"exists but cannot open", [](FakeHost& h) { h.create_error = 1073; h.open_service = false; }, -1, 100},
      {"other create error", [](FakeHost& h) { h.create_error = 5; }, -1, 100},
      {"already running", [](FakeHost& h) { h.start_error = 1056; }, 1, 1},
      {"start fails", [](FakeHost& h) { h.start_error = 2; }, -1, 100},
      {"no manager", [](FakeHost& h) { h.manager = false; }, -1, 100},
      {"no device", [](FakeHost& h) { h.device = false; }, -1, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    c.setup(host);
    g_saved = 100;
    VtDriverProbe probe(&host, L"C:\\emu\\9.0", Save);
    EXPECT_EQ(probe.GetVtState(), c.want);
    EXPECT_EQ(g_saved, c.saved);
    // Debug privilege is turned on first and off last on every path, including each failure.
    EXPECT_EQ(host.calls.front(), "priv+");
    EXPECT_EQ(host.calls.back(), "priv-");
    size_t n = host.calls.size();
    // A second call returns the kept result and makes no further host calls.
    EXPECT_EQ(probe.GetVtState(), c.want);  // never probed twice
    EXPECT_EQ(host.calls.size(), n);
  }
}

TEST(VtDriverProbe, EmptyFolderTouchesNothing) {
  FakeHost host;
  // An empty folder gives -1 before any host call, not even the privilege calls.
  VtDriverProbe probe(&host, L"", Save);
  EXPECT_EQ(probe.GetVtState(), -1);
  EXPECT_TRUE(host.calls.empty());
  // The default host with a null save callback also gives -1 here.
  VtDriverProbe real(DefaultVtDriverHost(), L"C:\\emu", nullptr);
  EXPECT_EQ(real.GetVtState(), -1);
}

}  // namespace
