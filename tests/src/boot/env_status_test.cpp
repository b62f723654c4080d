// The start-up's "env_status" event over a described machine: the processor (CPUID) and the
// kernel's view of it (/proc/cpuinfo) of a fixture, the event caught by a recording SDK.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/fake_host.h"
#include "src/boot/initialize.h"
#include "src/common/base/system_info.h"
#include "tests/common/report/recording_sdk.h"
#include "tests/support/files.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/wait_for.h"

namespace {

namespace fs = std::filesystem;

// A processor of `vendor` with its virtualisation bit as given, a Hyper-V root partition when asked.
platform::facts::CpuidFunction Cpu(const char* vendor, bool vmx, bool hyperv_root) {
  const auto Chars = test_support::CpuidChars;
  test_support::FakeCpu cpu;
  cpu.Vendor(vendor);
  cpu.leaves[1] = {0, 0, (vmx ? 1u << 5 : 0u) | (hyperv_root ? 1u << 31 : 0u), 0};
  if (hyperv_root) {
    cpu.leaves[0x40000000] = {0x40000006, Chars("Micr"), Chars("osof"), Chars("t Hv")};
    cpu.leaves[0x40000001] = {Chars("Hv#1"), 0, 0, 0};
    cpu.leaves[0x40000003] = {0, 1u << 11, 0, 0};
  }
  return cpu.Fn();
}

struct EnvCase {
  const char* name;
  const char* vendor;
  bool vmx;
  bool hyperv_root;
  const char* kernel_flags;  // the processor's flags as the kernel lists them
  const char* vt_state;
  const char* hyperv_state;
};

void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

class EnvStatus : public ::testing::TestWithParam<EnvCase> {};

// "vt_state" is the firmware's virtualisation switch alone: neither a Hyper-V root nor the
// processor's vendor changes it.
TEST_P(EnvStatus, VtStateIsTheFirmwareSwitchAlone) {
  const EnvCase& c = GetParam();
  test_support::ScopedMachine machine;
  RecordedProduct product;
  test_support::TempDir host;
  ASSERT_TRUE(test_support::WriteFile(host.path() / "proc" / "cpuinfo",
                                      std::string("processor\t: 0\nflags\t\t: ") + c.kernel_flags + "\n"));
  test_support::ScopedFakeHost fake(host.path(), Cpu(c.vendor, c.vmx, c.hyperv_root));
  base::ResetSystemFactsForTesting();
  ReportEnvStatus("PlaynookInstaller.exe");
  product.sdk->WaitFor(1);
  const RecordedEvent event = product.sdk->Events().front();
  base::ResetSystemFactsForTesting();
  EXPECT_EQ(event.name, "env_status");
  EXPECT_EQ(event.params.at("source"), "PlaynookInstaller.exe");
  EXPECT_EQ(event.params.at("vt_state"), c.vt_state);
  EXPECT_EQ(event.params.at("hyperv_state"), c.hyperv_state);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnvStatus,
    ::testing::Values(EnvCase{"switched_on", "GenuineIntel", true, false, "fpu vme vmx sse", "1", "0"},
                      EnvCase{"switched_off", "GenuineIntel", true, false, "fpu vme sse", "0", "0"},
                      EnvCase{"hyperv_root_without_the_switch", "GenuineIntel", true, true, "fpu vme sse", "0", "1"},
                      EnvCase{"unknown_vendor_with_the_switch", "CentaurHauls", false, false, "fpu svm", "1", "0"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
