/*
 * Checks the processor-identity reader and the kernel's cpuinfo flag parser against faked inputs.
 * FakeCpu keeps a table of cpuid leaves and hands out a function that answers from a copy of that
 * table. ScopedFakeHost installs that function, so ReadCpuIdentity, CpuBrand, CpuidIfSupported and
 * Cpuid answer from it while the scope lasts. The flag tests pass cpuinfo text to
 * ParseKernelCpuFlags directly, or write it into a FakeTree for ReadKernelCpuFlags, which reads
 * proc/cpuinfo under the tree with a size bound.
 */
#include "platform/facts/cpu.h"

#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "tests/platform/facts/fake_tree.h"
#include "tests/support/fake_host.h"

namespace {

using platform::facts::CpuidRegs;

const auto Chars = test_support::CpuidChars;

// A processor described leaf by leaf. A leaf it does not list answers as a real one does with a
// leaf above its range: with the highest basic leaf's data.
struct FakeCpu {
  std::map<std::uint32_t, CpuidRegs> leaves;
  std::uint32_t highest_basic = 0;

  FakeCpu(const char* vendor12, std::uint32_t max_basic, std::uint32_t max_extended) : highest_basic(max_basic) {
    // The twelve vendor characters go in as chars 0-3, 8-11 and 4-7 in register slots 1, 2 and 3.
    // The reader must take slots 1, 3, 2 in that order to get "GenuineIntel" back whole.
    leaves[0] = {max_basic, Chars(vendor12), Chars(vendor12 + 8), Chars(vendor12 + 4)};
    // The highest basic leaf gets distinctive filler so a test can see when an unlisted leaf was
    // answered with it. For example, Cpuid(7) on a processor whose range ends at 2 returns
    // 0x22222222 in slot 1.
    leaves[max_basic] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    leaves[0x80000000] = {max_extended, 0, 0, 0};
  }
  // Splits 48 bytes into three 16-byte leaves, 0x80000002 to 0x80000004, each filling its four
  // registers with consecutive bytes. It is called for every case, so a missing brand must come
  // from the range check, not from an absent leaf.
  void Brand(const char* text48) {
    for (std::uint32_t i = 0; i < 3; ++i) {
      CpuidRegs r;
      std::memcpy(r.data(), text48 + 16 * i, 16);
      leaves[0x80000002 + i] = r;
    }
  }
  platform::facts::CpuidFunction Fn() const {
    return [leaves = leaves, highest = highest_basic](std::uint32_t leaf, std::uint32_t) {
      auto it = leaves.find(leaf);
      return it != leaves.end() ? it->second : leaves.at(highest);
    };
  }
};

// The text is 41 characters, and the remaining 7 bytes are zero. The expected brand keeps the two
// leading blanks, so the reader stops at the first zero and trims nothing at the front.
constexpr char kBrand[48] = "  Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz";

TEST(CpuIdentity, VendorBrandAndLeavesWithinRange) {
  struct Case {
    const char* what;
    const char* vendor;
    std::uint32_t max_basic, max_extended;
    bool has_brand;
  } cases[] = {
      {"intel with brand leaves", "GenuineIntel", 0x16, 0x80000008, true},
      {"amd with brand leaves", "AuthenticAMD", 0xd, 0x80000020, true},
      // Leaves 0x80000002-4 above the range answer with other data: no brand, not that data.
      {"extended range ends before the brand", "GenuineIntel", 0x16, 0x80000001, false},
      {"no extended range", "GenuineIntel", 0x2, 0x2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCpu cpu(c.vendor, c.max_basic, c.max_extended);
    cpu.Brand(kBrand);
    // Leaf 7 gets its own data only where the basic range reaches it. With max_basic 2, a query
    // for leaf 7 falls back to the filler of leaf 2.
    if (c.max_basic >= 7) cpu.leaves[7] = {0, 1u << 5, 0, 0};
    test_support::ScopedFakeHost fake(cpu.Fn());
    // For max_extended 0x80000001, the brand leaves are in the table, yet the brand must be empty.
    // This holds only if the reader checks that the extended range reaches 0x80000004. A value of
    // 2, below 0x80000000, means no extended range at all.
    const platform::facts::CpuIdentity id = platform::facts::ReadCpuIdentity();
    EXPECT_EQ(id.vendor, c.vendor);
    EXPECT_EQ(id.max_basic_leaf, c.max_basic);
    EXPECT_EQ(id.brand, c.has_brand ? "  Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz" : "");
    EXPECT_EQ(platform::facts::CpuBrand(), id.brand);
    // Leaf 7 is answered only where the basic range reaches it.
    EXPECT_EQ(platform::facts::CpuidIfSupported(7)[1], c.max_basic >= 7 ? (1u << 5) : 0u);
    // CpuidIfSupported(7) checks the range and gives zeros, while Cpuid(7) goes straight to the
    // faked function and gets the filler.
    EXPECT_EQ(platform::facts::Cpuid(7)[1], c.max_basic >= 7 ? (1u << 5) : 0x22222222u);  // the raw instruction
  }
}

TEST(CpuIdentity, NoProcessorAnswersGiveNoVendor) {
  // Every leaf is zero, so leaf 0 reports a highest basic leaf of 0 and twelve zero vendor bytes,
  // which the reader must turn into an empty vendor.
  test_support::ScopedFakeHost fake([](std::uint32_t, std::uint32_t) { return CpuidRegs{0, 0, 0, 0}; });
  const platform::facts::CpuIdentity id = platform::facts::ReadCpuIdentity();
  EXPECT_EQ(id.vendor, "");
  EXPECT_EQ(id.brand, "");
  EXPECT_EQ(id.max_basic_leaf, 0u);
}

TEST(CpuIdentity, FakesNestAndRestoreTheProcessor) {
  // Taken before any fake is installed and compared at the end, to show that both nested hosts put
  // back the real instruction.
  const CpuidRegs real = platform::facts::Cpuid(0);
  FakeCpu intel("GenuineIntel", 0x16, 0x80000008);
  FakeCpu amd("AuthenticAMD", 0xd, 0x80000020);
  {
    test_support::ScopedFakeHost outer(intel.Fn());
    EXPECT_EQ(platform::facts::ReadCpuIdentity().vendor, "GenuineIntel");
    {
      test_support::ScopedFakeHost inner(amd.Fn());
      EXPECT_EQ(platform::facts::ReadCpuIdentity().vendor, "AuthenticAMD");
    }
    EXPECT_EQ(platform::facts::ReadCpuIdentity().vendor, "GenuineIntel");
    // FakeTree builds its own ScopedFakeHost from a folder path. The check after it requires that
    // such a host changes only the file root and keeps the cpuid function installed by outer.
    facts_test::FakeTree tree;  // a file fixture leaves the processor as it was
    EXPECT_EQ(platform::facts::ReadCpuIdentity().vendor, "GenuineIntel");
  }
  EXPECT_EQ(platform::facts::Cpuid(0), real);
}

// The first processor block of an Intel machine's cpuinfo (trimmed), and an AMD one's.
constexpr char kIntelBlock[] =
    "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 158\n"
    "model name\t: Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz\n"
    "flags\t\t: fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov pat pse36 clflush dts acpi mmx "
    "fxsr sse sse2 ss ht tm pbe syscall nx pdpe1gb rdtscp lm constant_tsc art arch_perfmon pebs bts rep_good "
    "nopl xtopology nonstop_tsc cpuid aperfmperf pni pclmulqdq dtes64 monitor ds_cpl vmx smx est tm2 ssse3 "
    "sdbg fma cx16 xtpr pdcm pcid sse4_1 sse4_2 x2apic movbe popcnt tsc_deadline_timer aes xsave avx f16c "
    "rdrand lahf_lm abm 3dnowprefetch cpuid_fault epb invpcid_single pti ssbd ibrs ibpb stibp tpr_shadow "
    "vnmi flexpriority ept vpid ept_ad fsgsbase tsc_adjust bmi1 avx2 smep bmi2 erms invpcid mpx rdseed adx "
    "smap clflushopt intel_pt xsaveopt xsavec xgetbv1 xsaves dtherm ida arat pln pts hwp md_clear flush_l1d\n"
    "vmx flags\t: vnmi preemption_timer invvpid ept_x_only ept_ad ept_1gb flexpriority tsc_offset vtpr mtf "
    "vapic ept vpid unrestricted_guest ple shadow_vmcs pml\n"
    "bugs\t\t: cpu_meltdown spectre_v1 spectre_v2 spec_store_bypass l1tf mds swapgs taa itlb_multihit\n"
    "bogomips\t: 6399.96\n\n";
constexpr char kAmdBlock[] =
    "processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 23\nmodel name\t: AMD Ryzen 7 3700X 8-Core Processor\n"
    "flags\t\t: fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov pat pse36 clflush mmx fxsr sse "
    "sse2 ht syscall nx mmxext fxsr_opt pdpe1gb rdtscp lm constant_tsc rep_good nopl nonstop_tsc cpuid "
    "extd_apicid aperfmperf pni pclmulqdq monitor ssse3 fma cx16 sse4_1 sse4_2 movbe popcnt aes xsave avx "
    "f16c rdrand lahf_lm cmp_legacy svm extapic cr8_legacy abm sse4a misalignsse 3dnowprefetch osvw ibs "
    "skinit wdt tce topoext perfctr_core perfctr_nb bpext perfctr_llc mwaitx cpb cat_l3 cdp_l3 hw_pstate "
    "ssbd mba ibpb stibp vmmcall fsgsbase bmi1 avx2 smep bmi2 cqm rdt_a rdseed adx smap clflushopt clwb "
    "sha_ni xsaveopt xsavec xgetbv1 xsaves cqm_llc cqm_occup_llc cqm_mbm_total cqm_mbm_local clzero irperf "
    "xsaveerptr rdpru wbnoinvd arat npt lbrv svm_lock nrip_save tsc_scale vmcb_clean flushbyasid "
    "decodeassists pausefilter pfthreshold avic v_vmsave_vmload vgif v_spec_ctrl umip rdpid overflow_recov "
    "succor smca sme sev sev_es\n"
    "bugs\t\t: sysret_ss_attrs spectre_v1 spectre_v2 spec_store_bypass retbleed smt_rsb\n\n";

TEST(KernelCpuFlags, FlagsOfTheFirstProcessor) {
  // Builds the Intel block with vmx, ept_ad, ept and vpid removed from the flags line only.
  const std::string intel_firmware_off = [] {
    std::string s = kIntelBlock;
    for (const char* gone : {" vmx", " ept_ad", " ept", " vpid"}) {
      // The search starts at the flags line, and each word occurs there first, so the vmx flags
      // line below keeps ept and vpid. The "nor ept" case shows that the parser does not read that
      // line.
      const size_t flags = s.find("flags\t\t:");
      s.erase(s.find(gone, flags), std::strlen(gone));
    }
    return s;
  }();
  struct Case {
    const char* what;
    std::string cpuinfo;
    const char* flag;
    bool has;
  } cases[] = {
      {"intel vmx", kIntelBlock, "vmx", true},
      {"intel ept", kIntelBlock, "ept", true},
      {"intel has no svm", kIntelBlock, "svm", false},
      {"the last flag of the line", kIntelBlock, "flush_l1d", true},
      {"the vmx flags line is not the flags line", kIntelBlock, "preemption_timer", false},
      {"firmware turned vmx off", intel_firmware_off, "vmx", false},
      {"nor ept from the vmx flags line", intel_firmware_off, "ept", false},
      {"amd svm", kAmdBlock, "svm", true},
      {"amd npt", kAmdBlock, "npt", true},
      {"the second processor does not count", std::string(kAmdBlock) + kIntelBlock, "vmx", false},
      {"a longer name is not the flag", "flags\t: fpu vmxx svm2\n", "vmx", false},
      {"tabs, blanks and a carriage return", "flags \t:\tfpu\t vmx \r\n", "vmx", true},
      {"no line break at the end", "flags : fpu vmx", "vmx", true},
      {"flags line without a colon", "flags fpu vmx\n", "vmx", false},
      {"no flags line", "processor\t: 0\nvendor_id\t: GenuineIntel\n", "vmx", false},
      {"empty", "", "vmx", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Has matches whole words of the first flags line only. Cases like "vmxx" or a second
    // processor block must stay false.
    EXPECT_EQ(platform::facts::ParseKernelCpuFlags(c.cpuinfo).Has(c.flag), c.has);
  }
  EXPECT_TRUE(platform::facts::ParseKernelCpuFlags("processor : 0\n").empty());
}

TEST(KernelCpuFlags, ReadFromTheHostTreeWithinItsBound) {
  facts_test::FakeTree tree;
  // With no cpuinfo file in the tree, the result is an empty set, not a failure.
  EXPECT_TRUE(platform::facts::ReadKernelCpuFlags().empty());  // no file
  // The Intel block comes first, so its ept counts and the AMD block's npt does not.
  tree.Write("proc/cpuinfo", std::string(kIntelBlock) + kAmdBlock);
  EXPECT_TRUE(platform::facts::ReadKernelCpuFlags().Has("ept"));
  EXPECT_FALSE(platform::facts::ReadKernelCpuFlags().Has("npt"));

  // A flags line is looked for only in the first 256 KiB; a line cut by the bound is not parsed.
  const std::string filler(100, 'x');
  // Each junk line is 7 + 100 + 1 = 108 bytes. The loop stops at 2427 lines, or 262116 bytes, the
  // first size at or above 262104. The flags line therefore starts 28 bytes before the 262144-byte
  // bound, and its run of 4096 'y' crosses the bound, even though vmx lies inside it.
  std::string big;
  while (big.size() < 256 * 1024 - 40) big += "junk\t: " + filler + "\n";
  tree.Write("proc/cpuinfo", big + "flags\t\t: fpu vmx ept " + std::string(4096, 'y') + " svm\n");
  const platform::facts::KernelCpuFlags cut = platform::facts::ReadKernelCpuFlags();
  EXPECT_FALSE(cut.Has("vmx"));
  EXPECT_TRUE(cut.empty());
  // A 300 KiB run with no line break pushes the whole flags line past the bound.
  tree.Write("proc/cpuinfo", big + std::string(300 * 1024, 'z') + "\nflags\t\t: vmx\n");
  EXPECT_TRUE(platform::facts::ReadKernelCpuFlags().empty());
}

}  // namespace
