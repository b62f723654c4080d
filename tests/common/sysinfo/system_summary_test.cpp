/*
 * Tests process CPU and memory sampling, OS and board text, the performance mode text and the
 * summary rows. FixtureRoot pairs a temp directory with a ScopedFakeHost, so files written under
 * it stand in for /proc, /etc and /sys while it lives. CPU samples are kept per pid until
 * PruneProcessCpuUsage drops the pids not in its keep list. SummaryRegistryTest resets and inits
 * MultiInst around each test, as the other sysinfo fixtures do.
 */
#include "src/common/sysinfo/system_summary.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/registry/registry.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_util.h"
#include "tests/support/fake_host.h"
#include "tests/support/scoped_machine.h"

namespace fs = std::filesystem;

namespace {

class FixtureRoot {
 public:
  void Write(const std::string& rel, const std::string& text) {
    fs::path p = dir_.path() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

 private:
  test_support::TempDir dir_;
  // host_ is built from dir_.path(), so dir_ must stay declared first: it is then constructed
  // before host_ and destroyed after it.
  test_support::ScopedFakeHost host_{dir_.path()};
};

TEST(ProcessUsage, CpuSamplesAndPruning) {
  // pid 0 gives -1.
  EXPECT_EQ(base::SampleProcessCpuUsage(0), -1);
  uint32_t self = static_cast<uint32_t>(::getpid());
  int usage = base::SampleProcessCpuUsage(self);  // first sight: needs a second reading
  EXPECT_GE(usage, 0);
  EXPECT_LE(usage, 100);
  EXPECT_EQ(base::CpuSampleCountForTesting(), 1u);
  // A second pid adds a second sample entry.
  base::SampleProcessCpuUsage(1);
  EXPECT_EQ(base::CpuSampleCountForTesting(), 2u);
  // An empty keep list prunes nothing; it does not mean "drop all".
  base::PruneProcessCpuUsage({});
  EXPECT_EQ(base::CpuSampleCountForTesting(), 2u);
  // Keeping only this process drops pid 1's entry, leaving one.
  base::PruneProcessCpuUsage({self});
  EXPECT_EQ(base::CpuSampleCountForTesting(), 1u);
}

TEST(ProcessUsage, PrivateMemoryFromTheMemoryMap) {
  FixtureRoot root;
  // Only private mappings with some access rights count. 0x600000–0x602000 is 0x2000 = 8 KiB, the
  // heap 0x10000 = 64 KiB, the read-only anonymous one 0x1000 = 4 KiB, and the stack 0x2000 = 8
  // KiB, for 84 KiB in all.
  root.Write("proc/42/maps",
             "00400000-00401000 r-xp 00000000 08:01 123 /usr/bin/app\n"        // image code: no
             "00600000-00602000 rw-p 00000000 08:01 123 /usr/bin/app\n"        // image data: 8 KiB
             "01000000-01010000 rw-p 00000000 00:00 0 [heap]\n"                // anonymous: 64 KiB
             "7f000000-7f100000 ---p 00000000 00:00 0\n"                       // reserved only: no
             "7f200000-7f201000 r--p 00000000 00:00 0\n"                       // anonymous read-only: 4 KiB
             "7f300000-7f400000 rw-s 00000000 00:05 77 /dev/shm/x\n"           // shared: no
             "zzzzzzzz-7f500000 rw-p 00000000 00:00 0\n"                       // not a range: passed over
             "7ffd0000-7ffd2000 rw-p 00000000 00:00 0 [stack]\n");             // 8 KiB
  EXPECT_EQ(base::GetProcessPrivateMemoryKb(42), 8u + 64u + 4u + 8u);
  // A pid with no maps file gives 0.
  EXPECT_EQ(base::GetProcessPrivateMemoryKb(43), 0u);
}

TEST(ProcessUsage, OwnPrivateMemoryIsRealAndGrows) {
  uint32_t self = static_cast<uint32_t>(::getpid());
  uint64_t before = base::GetProcessPrivateMemoryKb(self);
  EXPECT_GT(before, 0u);
  // The 32 MiB block is filled with 1, so its pages are written. The check asks for only half of
  // that, 16 << 10 = 16384 KiB, of growth.
  std::vector<char> block(32 << 20, 1);
  EXPECT_GE(base::GetProcessPrivateMemoryKb(self), before + (16u << 10));
  // Reading the block after the measurement keeps it in use until the check is done.
  EXPECT_EQ(block[123], 1);
}

TEST(SystemSummary, OsNameAndQueries) {
  FixtureRoot root;
  root.Write("etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  root.Write("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  root.Write("sys/class/dmi/id/board_name", "X570 AORUS ELITE\n");
  std::wstring os = base::GetOsDisplayName();
  // The name starts with PRETTY_NAME and ends with a space and the kernel release: "
  // 6.1.0-18-amd64" is 15 characters, hence substr(size - 15).
  EXPECT_EQ(os.rfind(L"Debian GNU/Linux 12 (bookworm)", 0), 0u);
  EXPECT_EQ(os.substr(os.size() - 15), L" 6.1.0-18-amd64");
  // The board query is answered from the DMI board_name file. Fields with no file, and classes
  // with no mapping, give an empty result.
  EXPECT_EQ(base::WmiQueryFirstText(L"SELECT * FROM Win32_BaseBoard", L"Product"), L"X570 AORUS ELITE");
  EXPECT_FALSE(base::WmiQueryFirstText(L"SELECT * FROM Win32_BaseBoard", L"Manufacturer"));
  EXPECT_FALSE(base::WmiQueryFirstText(L"SELECT * FROM Win32_Bios", L"Name"));
}

class SummaryRegistryTest : public testing::Test {
 protected:
  void SetUp() override {
    MultiInst::GetInstance().ResetForTesting();
    MultiInst::GetInstance().Init(L"Playnook");
  }
  void TearDown() override { MultiInst::GetInstance().ResetForTesting(); }
  test_support::ScopedMachine machine_;
};

TEST_F(SummaryRegistryTest, PerformanceModeTable) {
  const wchar_t* key = L"SOFTWARE\\Morvane\\Playnook\\Settings\\Common";
  // With no value stored, the text is empty.
  EXPECT_EQ(GetPerformanceModeText(), L"");
  struct Case { uint64_t v; const wchar_t* want; } cases[] = {
      {0, L"高"}, {1, L"中"}, {2, L"低"}, {3, L"自定义"}, {4, L""}};
  for (const auto& c : cases) {
    ASSERT_TRUE(base::RegWriteQword(base::kHkeyCurrentUser, key, L"PerformanceMode", c.v));
    EXPECT_EQ(GetPerformanceModeText(), c.want) << c.v;
  }
  // A REG_DWORD is not read.
  platform::registry::Key k;
  ASSERT_EQ(platform::registry::CreateKey(platform::registry::Root::kCurrentUser, key, 0x2001F, &k),
            platform::registry::Status::kSuccess);
  // The same number stored as a DWORD instead of a QWORD gives an empty text, because only the
  // QWORD type is read.
  ASSERT_EQ(k.SetValue(L"PerformanceMode", platform::registry::ValueType::kDword, std::string("\x03\0\0\0", 4)),
            platform::registry::Status::kSuccess);
  EXPECT_EQ(GetPerformanceModeText(), L"");
}

TEST_F(SummaryRegistryTest, RowsInOrderWithMemory) {
  MultiInst::GetInstance().SetMainVersion(L"5.1.2.3");
  FixtureRoot root;
  // MemFree is not used. The 6815744 kB available is 6.5 GiB and shows as 6GB, while the 16711680
  // kB total is about 15.94 GiB and shows as 16GB.
  root.Write("proc/meminfo", "MemTotal:       16711680 kB\nMemFree:  100 kB\nMemAvailable:    6815744 kB\n");
  auto rows = base::GetSystemSummary();
  std::vector<std::wstring> labels;
  for (auto& [l, t] : rows) labels.push_back(l);
  EXPECT_EQ(labels, (std::vector<std::wstring>{L"操作系统", L"CPU型号", L"主板", L"内存", L"显卡型号", L"OpenGL版本",
                                               L"墨帆玩舍版本", L"墨帆玩舍路径", L"性能配置"}));
  EXPECT_EQ(rows[3].second, L"6GB（可用）/ 16GB（总内存）");
  // The version row shows the version set on MultiInst.
  EXPECT_EQ(rows[6].second, L"5.1.2.3");
  EXPECT_EQ(rows[4].second, L"");  // no adapters in the fixture tree
  // A total of 0 gives an empty memory row.
  root.Write("proc/meminfo", "MemTotal: 0 kB\n");
  EXPECT_EQ(base::GetSystemSummary()[3].second, L"");
}

}  // namespace
