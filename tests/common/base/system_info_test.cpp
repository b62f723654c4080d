/*
 * Checks the host facts from system_info against a fake processor and a fake file tree. Each test
 * installs CPUID leaves through FakeCpu or writes files under a temporary root, then compares what
 * the base functions report. Some answers are cached, so the fixture clears the facts before and
 * after each test and whenever it swaps the processor. Tests that change files without swapping
 * the processor reset the cache themselves. One test reads the real machine, and one reads a
 * registry value under MultiInst's product key.
 */
#include "src/common/base/system_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "platform/registry/registry.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_util.h"
#include "tests/support/fake_host.h"
#include "tests/support/scoped_machine.h"

namespace fs = std::filesystem;

namespace {

using Regs = std::array<std::uint32_t, 4>;

using test_support::FakeCpu;
const auto Chars = test_support::CpuidChars;

class SystemInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "host";
    base::ResetSystemFactsForTesting();
  }
  void TearDown() override {
    cpu_.reset();
    host_.reset();
    base::ResetSystemFactsForTesting();
  }
  void Write(const std::string& rel, const std::string& text) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  void UseHostTree() { host_.emplace(root_); }
  // Clears the cached facts first so the next query reads the new processor, and destroys the old
  // fake before emplacing the new one, so two are never installed at once.
  void Use(const FakeCpu& cpu) {
    base::ResetSystemFactsForTesting();
    cpu_.reset();
    cpu_.emplace(cpu.Fn());
  }

  test_support::TempDir tmp_;
  fs::path root_;
  std::optional<test_support::ScopedFakeHost> host_;  // files under root_
  std::optional<test_support::ScopedFakeHost> cpu_;   // the processor
};

TEST_F(SystemInfoTest, VendorBrandAndVirtualisationSupport) {
  struct Case {
    const char* what;
    const char* vendor;
    std::uint32_t max_leaf;
    Regs leaf1;
    Regs ext1;
    base::CpuVendor expected_vendor;
    std::int32_t vt_supported;
  };
  // Bit 5 of leaf 1 ECX is VMX and bit 2 of leaf 0x80000001 ECX is SVM. Each vendor looks only at
  // its own flag, so Intel with only SVM gives 0, AMD with only VMX gives 0, and any other vendor
  // gives -1.
  const Case cases[] = {
      {"intel with vmx", "GenuineIntel", 0xd, {0, 0, 1u << 5, 0}, {}, base::CpuVendor::kIntel, 1},
      {"intel without vmx", "GenuineIntel", 0xd, {0, 0, 0, 0}, {0, 0, 1u << 2, 0}, base::CpuVendor::kIntel, 0},
      {"amd with svm", "AuthenticAMD", 0xd, {0, 0, 0, 0}, {0, 0, 1u << 2, 0}, base::CpuVendor::kAmd, 1},
      {"amd without svm", "AuthenticAMD", 0xd, {0, 0, 1u << 5, 0}, {}, base::CpuVendor::kAmd, 0},
      {"other vendor", "HygonGenuine", 0xd, {0, 0, 1u << 5, 0}, {}, base::CpuVendor::kOther, -1},
      {"no standard leaf 1", "GenuineIntel", 0, {0, 0, 1u << 5, 0}, {}, base::CpuVendor::kUnknown, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCpu cpu;
    cpu.Vendor(c.vendor, c.max_leaf);
    cpu.leaves[1] = c.leaf1;
    cpu.leaves[0x80000001] = c.ext1;
    Use(cpu);
    base::CpuVendor vendor;
    std::string brand;
    base::GetCpuInfo(&vendor, &brand);
    EXPECT_EQ(vendor, c.expected_vendor);
    EXPECT_EQ(base::IsCpuVtSupported(), c.vt_supported);
  }

  FakeCpu cpu;
  cpu.Vendor("GenuineIntel");
  // Forty-eight bytes fill the three 16-byte leaves 0x80000002 to 0x80000004; the zeroed tail of
  // the array ends the string.
  const char brand[48] = "  Intel(R) Core(TM) i7 CPU @ 3.0GHz";
  for (std::uint32_t i = 0; i < 3; ++i) {
    Regs r;
    std::memcpy(r.data(), brand + 16 * i, 16);
    cpu.leaves[0x80000002 + i] = r;
  }
  // EAX of leaf 0x80000000 is the highest extended leaf, and 0x80000008 covers all three brand
  // leaves.
  cpu.leaves[0x80000000] = {0x80000008, 0, 0, 0};
  Use(cpu);
  EXPECT_EQ(base::GetCpuBrandString(), "  Intel(R) Core(TM) i7 CPU @ 3.0GHz");  // leading blanks stay
  // A processor whose extended leaves end before the brand answers those leaves with other
  // data: no brand rather than that data.
  cpu.leaves[0x80000000] = {0x80000001, 0, 0, 0};
  Use(cpu);
  EXPECT_EQ(base::GetCpuBrandString(), "");
  EXPECT_STREQ(base::CpuVendorName(base::CpuVendor::kQualcomm), "Qualcomm");
}

TEST_F(SystemInfoTest, HyperVRootState) {
  // Builds an Intel processor that reports a hypervisor: bit 31 of leaf 1 ECX when present, the
  // highest leaf and a 12-byte signature in 0x40000000, an interface tag in 0x40000001, and bit 11
  // of 0x40000003 EBX when root.
  auto hyperv = [](std::uint32_t max, const char* sig12, const char* iface, bool root, bool present) {
    FakeCpu cpu;
    cpu.Vendor("GenuineIntel");
    cpu.leaves[1] = {0, 0, present ? (1u << 31) : 0u, 0};
    cpu.leaves[0x40000000] = {max, Chars(sig12), Chars(sig12 + 4), Chars(sig12 + 8)};
    cpu.leaves[0x40000001] = {Chars(iface), 0, 0, 0};
    cpu.leaves[0x40000003] = {0, root ? (1u << 11) : 0u, 0, 0};
    return cpu;
  };
  struct Case {
    const char* what;
    FakeCpu cpu;
    std::int32_t expected;
  };
  // Only the first case gives 1. The 0x40000004 case has everything else right and still gives 0,
  // so the highest leaf must reach at least 0x40000005.
  const Case cases[] = {
      {"root partition", hyperv(0x40000005, "Microsoft Hv", "Hv#1", true, true), 1},
      {"guest partition", hyperv(0x4000000b, "Microsoft Hv", "Hv#1", false, true), 0},
      {"other hypervisor", hyperv(0x40000010, "KVMKVMKVM\0\0\0", "Hv#1", true, true), 0},
      {"max leaf 0x40000004", hyperv(0x40000004, "Microsoft Hv", "Hv#1", true, true), 0},
      {"no hypervisor bit", hyperv(0x40000005, "Microsoft Hv", "Hv#1", true, false), 0},
      {"wrong interface", hyperv(0x40000005, "Microsoft Hv", "Hv#0", true, true), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Use(c.cpu);
    EXPECT_EQ(base::GetHyperVState(), c.expected);
  }
}

TEST_F(SystemInfoTest, VirtualisationEnabledNeedsTheFirmwareFlag) {
  UseHostTree();
  FakeCpu intel;
  intel.Vendor("GenuineIntel");
  intel.leaves[1] = {0, 0, 1u << 5, 0};

  // The flag counts only as a whole word: the first file has vmx and gives 1, the second has only
  // vmxx and gives 0.
  Write("proc/cpuinfo", "processor\t: 0\nflags\t\t: fpu vme vmx sse\n\nprocessor\t: 1\nflags\t\t: fpu vmx\n");
  Use(intel);
  EXPECT_EQ(base::IsVtEnabled(), 1);
  Write("proc/cpuinfo", "processor\t: 0\nflags\t\t: fpu vme sse vmxx\n");
  Use(intel);
  EXPECT_EQ(base::IsVtEnabled(), 0);

  FakeCpu other;
  other.Vendor("CentaurHauls");
  Use(other);
  EXPECT_EQ(base::IsVtEnabled(), -1);

  FakeCpu root = intel;  // Hyper-V root wins over everything
  // This copy lacks the VMX bit in leaf 1, so the 1 below can only come from the Hyper-V root
  // checks.
  root.leaves[1] = {0, 0, 1u << 31, 0};
  root.leaves[0x40000000] = {0x40000006, Chars("Micr"), Chars("osof"), Chars("t Hv")};
  root.leaves[0x40000001] = {Chars("Hv#1"), 0, 0, 0};
  root.leaves[0x40000003] = {0, 1u << 11, 0, 0};
  Use(root);
  EXPECT_EQ(base::IsVtEnabled(), 1);
}

TEST_F(SystemInfoTest, OsVersionFromTheKernelRelease) {
  UseHostTree();
  // Only the leading numbers count. A missing patch becomes 0, as 5.15 gives 5.15.0. A patch keeps
  // its low 16 bits, so 70000 & 0xffff = 4464 gives 4.19.4464. Text without numbers gives an empty
  // string.
  const std::pair<std::string, std::string> cases[] = {
      {"6.1.0-18-amd64\n", "6.1.0"},
      {"6.18.44-fc-v1607\n", "6.18.44"},
      {"5.15\n", "5.15.0"},
      {"4.19.70000\n", std::to_string(4) + ".19." + std::to_string(70000 & 0xffff)},
      {"garbage\n", ""},
  };
  for (const auto& [release, expected] : cases) {
    Write("proc/sys/kernel/osrelease", release);
    EXPECT_EQ(base::GetOsVersionString(), expected) << release;
  }
  // The earlier answers changed without a reset, so the release file is read on each call, and a
  // missing file gives empty text.
  fs::remove(root_ / "proc/sys/kernel/osrelease");
  EXPECT_EQ(base::GetOsVersionString(), "");
}

TEST_F(SystemInfoTest, MemoryFromBlocksElseTotalRoundedUp) {
  UseHostTree();
  // 128 blocks of 128 MiB online = 16 GiB; an offline block does not count.
  Write("sys/devices/system/memory/block_size_bytes", "8000000\n");
  // Creates memory0 to memory128 with memory7 offline, leaving 128 counted blocks of 0x8000000
  // bytes.
  for (int i = 0; i < 129; ++i) {
    Write("sys/devices/system/memory/memory" + std::to_string(i) + "/state", i == 7 ? "offline\n" : "online\n");
  }
  Write("proc/meminfo", "MemTotal:       16711680 kB\nMemFree: 1 kB\n");
  base::SystemInfo info;
  base::GetSystemInfo(&info);
  EXPECT_EQ(info.physical_memory_gb, 16);

  // Without the block tree the size comes from MemTotal rounded up to whole GiB. 16711680 kB gives
  // 16, and 16777216 kB, exactly 16 GiB, stays 16 rather than 17.
  fs::remove_all(root_ / "sys");
  Write("proc/meminfo", "MemTotal:       16711680 kB\n");  // 17,112,760,320 bytes: 15.94 GiB
  base::GetSystemInfo(&info);
  EXPECT_EQ(info.physical_memory_gb, 16);
  Write("proc/meminfo", "MemTotal:       16777216 kB\n");
  base::GetSystemInfo(&info);
  EXPECT_EQ(info.physical_memory_gb, 16);

  EXPECT_EQ(info.logical_processor_count, static_cast<std::int32_t>(std::thread::hardware_concurrency()));
  EXPECT_EQ(info.architecture, info.architecture_machine);
#if defined(__x86_64__)
  EXPECT_EQ(info.architecture, "x64");
#endif
}

TEST_F(SystemInfoTest, BoardVendor) {
  UseHostTree();
  Write("sys/class/dmi/id/board_vendor", "Acme Board Co.\n");
  Write("sys/class/dmi/id/board_name", "X570 PRO\n");
  // Blanks are dropped from the vendor but kept in the board name, and a hyphen joins the two.
  EXPECT_EQ(base::GetBaseBoardVendor(), "AcmeBoardCo.-X570 PRO");
  // The board vendor is cached, so the reset must come before the files change.
  base::ResetSystemFactsForTesting();
  Write("sys/class/dmi/id/board_vendor", "Manufacturer\nACME\n");
  fs::remove(root_ / "sys/class/dmi/id/board_name");
  // A vendor file of Manufacturer then ACME with no board name yields ACME alone, with no hyphen.
  EXPECT_EQ(base::GetBaseBoardVendor(), "ACME");
}

TEST_F(SystemInfoTest, RealMachineFactsAreConsistent) {
  const base::SystemInfo& info = base::GetProcessSystemInfo();
  EXPECT_EQ(&info, &base::GetProcessSystemInfo());
  EXPECT_GT(info.logical_processor_count, 0);
  EXPECT_GT(info.physical_memory_gb, 0);
  EXPECT_FALSE(info.os_version.empty());
#if defined(__x86_64__)
  EXPECT_NE(info.cpu_vendor_name, "Unknown");
#endif
}

TEST(VdiImageDiscTypeTest, ReadsTheQwordOnceFound) {
  test_support::ScopedMachine machine;
  base::ResetSystemFactsForTesting();
  MultiInst::GetInstance().ResetForTesting(L"C:\\x\\Playnook.exe");
  MultiInst::GetInstance().Init(L"Playnook");
  const std::wstring key = MultiInst::GetInstance().product_key();
  // A missing value reads as 0, and that 0 is not kept, so the next call finds the 2 just written.
  EXPECT_EQ(base::GetVdiImageDiscType(), 0);
  ASSERT_TRUE(base::RegWriteQword(base::kHkeyLocalMachine, key, L"VDIImageDiscType", 2));
  EXPECT_EQ(base::GetVdiImageDiscType(), 2);  // looked again
  ASSERT_TRUE(base::RegWriteQword(base::kHkeyLocalMachine, key, L"VDIImageDiscType", 5));
  EXPECT_EQ(base::GetVdiImageDiscType(), 2);  // kept
  // Clears the cache, the multi-instance state and the fake registry so later tests do not see
  // this key.
  base::ResetSystemFactsForTesting();
  MultiInst::GetInstance().ResetForTesting();
  platform::registry::ResetForTesting();
}

}  // namespace
